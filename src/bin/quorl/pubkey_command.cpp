/*
 * Registers `quorl pubkey`, which derives the public key from the signing seed in the environment
 * and prints it, or returns the error.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

Command add_pubkey_command(CLI::App& app)
{
    auto* command = app.add_subcommand("pubkey", "Print the public key of the seed in QUORL_SIGNING_SEED_HEX");
    return { command, []() -> Result<void> {
                QUORL_ASSIGN_OR_RETURN(auto key, default_public_key_hex());
                fmt::print("{}\n", key);
                return {};
            } };
}

} // namespace quorl::cli
