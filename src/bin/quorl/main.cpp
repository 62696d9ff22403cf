// quorl: the operators' and scripts' command-line tool. Results go to standard
// output; progress and errors to standard error. Exit status 0 on success,
// 1 on any error.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "quorl/build_settings.hpp"

// Every subcommand is registered before parsing; then the one that was parsed is run and its
// result becomes the exit status.
int main(int argc, char** argv)
{
    using namespace quorl::cli;

    CLI::App app("Quorl release tools: make keys, publish and re-sign a release, check and repair a game folder",
                 "quorl");
    app.set_version_flag("--version", std::string("quorl ") + quorl::build_settings::version);
    app.require_subcommand(1);
    // The entries hold plain pointers to subcommands that app owns, so app is declared first and
    // outlives them.
    std::vector<Command> commands {
        add_keygen_command(app),
        add_pubkey_command(app),
    };
    // Flattens the nested `keys` commands into the same list, so the loop below treats them like
    // the others.
    std::ranges::move(add_keys_commands(app), std::back_inserter(commands));
    commands.push_back(add_publish_command(app));
    commands.push_back(add_resign_command(app));
    commands.push_back(add_check_command(app));
    commands.push_back(add_verify_release_command(app));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version requests arrive as exceptions too; app.exit prints their text and
        // returns 0.
        if (error.get_exit_code() == 0) // --help, --version
            return app.exit(error);
        fmt::print(stderr, "Error: {}\nRun with --help for more information.\n", error.what());
        return 1;
    }

    for (const auto& command : commands) {
        if (!command.app->parsed())
            continue;
        auto result = command.run();
        // Results are flushed before an error is written, which keeps their order when both
        // streams share one destination.
        std::fflush(stdout);
        if (!result) {
            fmt::print(stderr, "Error: {}\n", result.error().chain());
            return 1;
        }
        return 0;
    }
    // Reached when no registered command was parsed, and counted as a failure.
    return 1;
}
