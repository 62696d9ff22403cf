#pragma once

// What `publish` and `resign` write into an index beside its contents, given
// the same way to both: the release number, how long the index is good for,
// and the key statements that name the release key.

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace quorl::cli {

struct ReleaseClaims {
    std::uint64_t release_number = 0;
    CLI::Option* release_option = nullptr;
    int expires_in_days = 0;
    std::string key_statements;
    std::string root_key;

    // None when --release was not given.
    std::optional<std::uint64_t> release() const
    {
        return release_option && release_option->count() > 0 ? std::optional(release_number) : std::nullopt;
    }
};

// Adds --release, --expires-in DAYS (default `default_days`), --keys and
// --root-key (default: the build's).
void add_release_claim_options(CLI::App& command, ReleaseClaims& claims, int default_days);

// The lines that say what launchers will hold the index to, and which keys
// signed it; the key of "files.txt.sig" only when it is another.
void print_signing(std::uint64_t release, const std::string& expires, std::optional<std::uint64_t> key_statement,
                   const std::string& release_key, const std::string& legacy_key);

// Whole days from 1 to a century, which keeps an expiry within the years a
// signed document can write.
CLI::Validator day_count();
// A whole number below 2^63, the largest every reader holds. CLI11 alone
// would read "-5" into an unsigned number as 2^64 - 5.
CLI::Validator trust_number();

} // namespace quorl::cli
