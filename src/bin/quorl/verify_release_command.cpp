#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "release_options.hpp"
#include "quorl/release_verifier.hpp"

namespace quorl::cli {

namespace {

struct VerifyReleaseOptions {
    std::string folder;
    std::string base_url;
    ReleaseOptions release;
    unsigned stall_timeout = 30;
};

// Problems go to standard output, one a line, for a script to keep; the
// verdict follows them there when all is well, and as the error otherwise.
Result<void> run_verify_release(const VerifyReleaseOptions& options)
{
    QUORL_TRY(require_public_key(options.release));

    ReleaseVerification verification {
        .folder = options.folder,
        .base_url = options.base_url,
        .extra_ca_file = options.release.ca_file,
        .public_key_hex = options.release.public_key,
        .accept_unpinned_manifests = accepts_unpinned_manifests(options.release),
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
    // Not problems: what could not be checked, said after them.
    for (const auto& line : report.unverifiable)
        fmt::print("{}\n", line);
    // The patches are named only in a release that has some.
    const auto patches = report.patches == 0 ? std::string()
        : report.unverifiable.empty()
        ? fmt::format(", {} patches", report.patches)
        : fmt::format(", {} patches ({} unverifiable)", report.patches, report.unverifiable.size());
    if (!report.problems.empty())
        return std::unexpected(make_error("verify-release: {} {} in {} files, {} objects{}", report.problems.size(),
                                          report.problems.size() == 1 ? "problem" : "problems", report.files,
                                          report.objects, patches));
    fmt::print("release verified: {} files, {} objects, {} bytes{}\n", report.files, report.objects,
               report.object_bytes, patches);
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
    add_release_options(*command, options->release);
    command->add_option("--stall-timeout", options->stall_timeout, "Seconds without data that fail a transfer")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();

    return { command, [options]() -> Result<void> {
                if (options->folder.empty() && options->base_url.empty())
                    return std::unexpected(make_error("one of --dir and --base-url is required"));
                return run_verify_release(*options);
            } };
}

} // namespace quorl::cli
