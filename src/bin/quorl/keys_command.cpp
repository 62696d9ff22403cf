/*
 * Builds the `quorl keys` group, whose subcommands make root keys, make release keys and sign key
 * statements. The two key makers share one helper and differ in name and help text alone, so the
 * role of a key comes from how the operator uses it, not from how it is generated.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

namespace {

// A new seed file, and its public key as the only output line: the seed
// itself is never printed.
Command add_new_key_command(CLI::App& keys, const char* name, const char* description, const char* footer)
{
    auto* command = keys.add_subcommand(name, description);
    // Outlives this call, since parsing writes the path later and the closure then reads it.
    auto seed_file = std::make_shared<std::string>();
    command->add_option("--out", *seed_file, "File to create with the seed (64 hex digits, owner-only, never "
                                             "replaced)")
        ->required();
    command->footer(footer);
    return { command, [seed_file]() -> Result<void> {
                // On an error nothing is printed, so a script never takes a failed run's output
                // for a key.
                QUORL_ASSIGN_OR_RETURN(auto public_key, create_seed_file(*seed_file));
                fmt::print("{}\n", public_key);
                return {};
            } };
}

} // namespace

std::vector<Command> add_keys_commands(CLI::App& app)
{
    auto* keys = app.add_subcommand("keys", "Make root and release keys and sign key statements");
    // A bare `quorl keys` becomes a parse error instead of doing nothing.
    keys->require_subcommand(1);
    // Each Command points at its nested subcommand, not at `keys`, so main can tell which one was
    // parsed.
    return {
        add_new_key_command(*keys, "new-root", "Make a root key: it signs key statements and is built into launchers",
                            "Keep the file offline. Build launchers with the printed key as "
                            "QUORL_RELEASE_PUBLIC_KEY; sign statements with the file (quorl keys sign --root-seed)."),
        add_new_key_command(*keys, "new-release", "Make a release key: it signs releases once a statement names it",
                            "Name the printed key in a statement (quorl keys sign --release-key) and publish with "
                            "the file's content in QUORL_SIGNING_SEED_HEX."),
        add_keys_sign_command(*keys),
    };
}

} // namespace quorl::cli
