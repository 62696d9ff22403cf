#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/release_verifier.hpp"

namespace quorl::cli {

namespace {

struct VerifyReleaseOptions {
    std::string folder;
    std::string base_url;
    std::string public_key;
    std::string ca_file;
    bool accept_unpinned_manifests = false;
    unsigned stall_timeout = 30;
};

bool has_built_in_key() { return !std::string_view(build_settings::release_public_key_hex).empty(); }

// Problems go to standard output, one a line, for a script to keep; the
// verdict follows them there when all is well, and as the error otherwise.
Result<void> run_verify_release(const VerifyReleaseOptions& options)
{
    if (options.public_key.empty() && !has_built_in_key())
        return std::unexpected(make_error("--public-key is required: this quorl was built without a release public key"));

    ReleaseVerification verification {
        .folder = options.folder,
        .base_url = options.base_url,
        .extra_ca_file = options.ca_file,
        .public_key_hex = options.public_key,
        .accept_unpinned_manifests = build_settings::accept_unpinned_manifests || options.accept_unpinned_manifests,
        .stall_timeout = std::chrono::seconds(options.stall_timeout),
    };
    // Each worker reads and decodes one object at a time; over the network
    // a few more than the cores keep the transfers going.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    QUORL_ASSIGN_OR_RETURN(auto runtime, Runtime::create(options.folder.empty() ? std::max<std::size_t>(cores, 4)
                                                                                : cores));
    QUORL_ASSIGN_OR_RETURN(auto report, verify_release(*runtime, verification));

    for (const auto& problem : report.problems)
        fmt::print("{}\n", problem);
    if (!report.problems.empty())
        return std::unexpected(make_error("verify-release: {} {} in {} files, {} objects", report.problems.size(),
                                          report.problems.size() == 1 ? "problem" : "problems", report.files,
                                          report.objects));
    fmt::print("release verified: {} files, {} objects, {} bytes\n", report.files, report.objects,
               report.object_bytes);
    return {};
}

} // namespace

Command add_verify_release_command(CLI::App& app)
{
    auto* command = app.add_subcommand(
        "verify-release", "Check a published release as the launcher would see it: signature, manifests, objects");
    auto options = std::make_shared<VerifyReleaseOptions>();
    auto* folder = command->add_option("--dir", options->folder, "The release folder, as quorl publish wrote it")
                       ->check(CLI::ExistingDirectory);
    auto* site = command->add_option("--base-url", options->base_url, "Where files.txt is served");
    folder->excludes(site);
    site->excludes(folder);
    command->add_option("--public-key", options->public_key,
                        has_built_in_key() ? "Ed25519 key of the release, 64 hex digits (default: the build's)"
                                           : "Ed25519 key of the release, 64 hex digits (required: this build has none)");
    command->add_option("--ca-file", options->ca_file, "PEM file of extra trusted root certificates")
        ->check(CLI::ExistingFile);
    command->add_option("--stall-timeout", options->stall_timeout, "Seconds without data that fail a transfer")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    command->add_flag("--accept-unpinned-manifests", options->accept_unpinned_manifests,
                      "Accept an index that does not give its manifests' size and hash (releases of an older "
                      "publisher)");

    return { command, [options]() -> Result<void> {
                if (options->folder.empty() && options->base_url.empty())
                    return std::unexpected(make_error("one of --dir and --base-url is required"));
                return run_verify_release(*options);
            } };
}

} // namespace quorl::cli
