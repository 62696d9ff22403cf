#pragma once

// What `check` and `verify-release` need to trust a release, given the same
// way to both: its key, extra roots for its site, and the one weakening an
// operator may ask for.

#include <string>

#include <CLI/CLI.hpp>

#include "quorl/error.hpp"

namespace quorl::cli {

struct ReleaseOptions {
    std::string public_key;
    std::string ca_file;
    bool accept_unpinned_manifests = false;
};

void add_release_options(CLI::App& command, ReleaseOptions& options);
// A key from the command line, or the build's.
Result<void> require_public_key(const ReleaseOptions& options);
// Asked for here, or allowed for every run by the build.
bool accepts_unpinned_manifests(const ReleaseOptions& options);

} // namespace quorl::cli
