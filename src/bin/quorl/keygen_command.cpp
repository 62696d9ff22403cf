/*
 * Registers `quorl keygen`, which has a seed file created and prints the matching public key. The
 * seed itself stays in the file and does not appear in the output.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

Command add_keygen_command(CLI::App& app)
{
    auto* command = app.add_subcommand("keygen", "Make a new signing seed and print its public key");
    // Shared because parsing fills it after this function returns and the closure reads it
    // afterwards.
    auto seed_file = std::make_shared<std::string>();
    command->add_option("--seed-file", *seed_file, "File to create with the seed (64 hex digits, owner-only)")
        ->required();
    command->footer("Put the file's content into QUORL_SIGNING_SEED_HEX to publish; build the launcher with "
                    "the printed key as QUORL_RELEASE_PUBLIC_KEY.");
    return { command, [seed_file]() -> Result<void> {
                // A failure returns here, so standard output stays empty unless a key was made.
                QUORL_ASSIGN_OR_RETURN(auto public_key, create_seed_file(*seed_file));
                fmt::print("{}\n", public_key);
                return {};
            } };
}

} // namespace quorl::cli
