/*
 * Adds the `resign` subcommand and pairs it with the action that carries it out. Parsing fills a
 * ResignOptions; the action later turns that into a ResignConfig, hands it to resign_release and
 * prints the summary that comes back.
 */
#include <chrono>

#include <fmt/format.h>

#include "commands.hpp"
#include "release_claims.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

namespace {

struct ResignOptions {
    std::string folder;
    ReleaseClaims claims;
};

} // namespace

Command add_resign_command(CLI::App& app)
{
    auto* command = app.add_subcommand("resign", "Sign a published release again with a later expiry");
    // Shared because CLI11 keeps references to these fields after this function returns; the copy
    // of the pointer in the action below keeps them alive until it has run.
    auto options = std::make_shared<ResignOptions>();
    command->add_option("--dir", options->folder, "The release folder, as quorl publish wrote it")
        ->required()
        ->check(CLI::ExistingDirectory);
    add_release_claim_options(*command, options->claims, static_cast<int>(default_release_lifetime.count()));
    command->footer("Run it from a daily job, so that the release never expires while it is the latest. Signs with "
                    "the seeds quorl publish uses; only files.txt, its two signature files and, with --keys, the "
                    "key statements change.");
    return { command, [options]() -> Result<void> {
                // Built when the action runs, not at registration, when the fields still hold
                // their defaults. An absent --release reaches resign_release as none, which
                // differs from an explicit 0.
                const ResignConfig config { .release_root = options->folder,
                                            .expires_in = std::chrono::days(options->claims.expires_in_days),
                                            .release = options->claims.release(),
                                            .key_statements = options->claims.key_statements,
                                            .root_key_hex = options->claims.root_key };
                QUORL_ASSIGN_OR_RETURN(auto summary, resign_release(config));
                print_signing(summary.release, summary.expires, summary.key_statement, summary.public_key_hex,
                              summary.legacy_key_hex);
                return {};
            } };
}

} // namespace quorl::cli
