/*
 * Registers the options that say what a command trusts in a release, then answers questions about
 * them together with the build's settings. The two query functions read the options object, so
 * they mean something only after the command line has been parsed.
 */
#include "release_options.hpp"

#include <string_view>

#include "quorl/build_settings.hpp"

namespace quorl::cli {

namespace {

bool has_built_in_key() { return !std::string_view(build_settings::release_public_key_hex).empty(); }

} // namespace

void add_release_options(CLI::App& command, ReleaseOptions& options)
{
    command.add_option("--public-key", options.public_key,
                       has_built_in_key() ? "Ed25519 key of the release, 64 hex digits (default: the build's)"
                                          : "Ed25519 key of the release, 64 hex digits (required: this build has none)");
    command.add_option("--ca-file", options.ca_file, "PEM file of extra trusted root certificates")
        ->check(CLI::ExistingFile);
    command.add_flag("--accept-unpinned-manifests", options.accept_unpinned_manifests,
                     "Accept an index that does not give its manifests' size and hash (releases of an older "
                     "publisher). Unsafe: whoever can replay such a signed index can then serve any manifest");
}

Result<void> require_public_key(const ReleaseOptions& options)
{
    // Only the presence of a key is tested, not its digits. When the build's key is relied on,
    // options.public_key stays empty; nothing here copies the key into it.
    if (options.public_key.empty() && !has_built_in_key())
        return std::unexpected(make_error("--public-key is required: this quorl was built without a release public key"));
    return {};
}

bool accepts_unpinned_manifests(const ReleaseOptions& options)
{
    // The flag can only add to the build's setting: leaving it out doesn't turn off what the build
    // allows.
    return build_settings::accept_unpinned_manifests || options.accept_unpinned_manifests;
}

} // namespace quorl::cli
