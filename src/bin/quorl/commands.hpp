#pragma once

// The commands of `quorl`. Each unit adds its subcommand to the application
// and returns what runs it once the command line has been parsed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quorl/error.hpp"

namespace quorl::cli {

struct Command {
    CLI::App* app = nullptr;
    // Prints results on standard output; an error is shown by main.
    std::function<Result<void>()> run;
};

Command add_keygen_command(CLI::App& app);
Command add_pubkey_command(CLI::App& app);
Command add_publish_command(CLI::App& app);
Command add_check_command(CLI::App& app);
Command add_verify_release_command(CLI::App& app);
Command add_resign_command(CLI::App& app);
// `keys` and its subcommands, one command each.
std::vector<Command> add_keys_commands(CLI::App& app);
Command add_keys_sign_command(CLI::App& keys);

} // namespace quorl::cli
