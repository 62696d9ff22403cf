/*
 * Registers `quorl keys sign`, which writes the next key statement of a folder. Parsing fills a
 * shared KeysSignOptions, and the closure copies it into a KeyStatementRequest for
 * write_next_key_statement. Threshold and release reset are passed on only when they were typed,
 * so that leaving them out differs from giving a value.
 */
#include <chrono>

#include <fmt/format.h>

#include "commands.hpp"
#include "release_claims.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

namespace {

// Filled by the parser and read by the closure. The two Option pointers are owned by the CLI11
// application, which must therefore still exist when the command runs.
struct KeysSignOptions {
    std::string folder;
    std::vector<std::string> root_seeds;
    std::vector<std::string> release_keys;
    std::vector<std::string> roots;
    // The 0 is a placeholder that is not sent on; a typed threshold lies between 1 and 16.
    std::uint32_t threshold = 0;
    CLI::Option* threshold_option = nullptr;
    int expires_in_days = static_cast<int>(default_key_statement_lifetime.count());
    std::uint64_t release_reset = 0;
    CLI::Option* release_reset_option = nullptr;
};

// Tells a typed option from an absent one by its count, which the stored value cannot do: a
// release reset of 0 looks the same either way.
bool given(const CLI::Option* option) { return option && option->count() > 0; }

} // namespace

Command add_keys_sign_command(CLI::App& keys)
{
    auto* command = keys.add_subcommand("sign", "Write the next key statement of a folder, signed by root keys");
    // Parsing and the closure both use this object after the function has returned, hence the
    // shared pointer.
    auto options = std::make_shared<KeysSignOptions>();
    command->add_option("--dir", options->folder, "The folder of key statements, 1.txt, 2.txt, ...")->required();
    // One value for each flag: two roots are given as two --root-seed options, and a stray word
    // after one is not taken as another file.
    command->add_option("--root-seed", options->root_seeds,
                        "Seed file of a root key that signs (repeatable; quorl keys new-root)")
        ->required()
        ->allow_extra_args(false);
    command->add_option("--release-key", options->release_keys,
                        "Public key that may sign releases under the statement (repeatable)")
        ->required()
        ->allow_extra_args(false);
    command->add_option("--root", options->roots,
                        "Root key of the statement (repeatable; default: the latest statement's, or the root "
                        "seeds' keys for the first)")
        ->allow_extra_args(false);
    // Remembered so that the closure can later ask whether the option was present.
    options->threshold_option = command->add_option(
        "--threshold", options->threshold,
        "Roots that must sign the next statement (default: the latest statement's, or 1 for the first)")
        ->check(CLI::Range(1, 16));
    command->add_option("--expires-in", options->expires_in_days, "Days until the statement expires")
        ->check(day_count())
        ->capture_default_str();
    options->release_reset_option = command->add_option(
        "--release-reset", options->release_reset,
        "Lower the highest release number launchers remember to this (after a leaked release key)")
        ->check(trust_number());
    command->footer("A statement that launchers would not take is refused and nothing is written: moving to new "
                    "roots takes seeds of enough old roots and enough new ones.");

    // The request is built when the command runs, because the option fields hold just their
    // defaults while this function executes.
    return { command, [options]() -> Result<void> {
                KeyStatementRequest request;
                request.folder = options->folder;
                request.root_seed_files.assign(options->root_seeds.begin(), options->root_seeds.end());
                request.release_keys = options->release_keys;
                request.roots = options->roots;
                // Left unset otherwise, so that the default described in the help applies instead
                // of the placeholder 0.
                if (given(options->threshold_option))
                    request.threshold = options->threshold;
                // The day count becomes a duration: 30 means thirty days.
                request.expires_in = std::chrono::days(options->expires_in_days);
                if (given(options->release_reset_option))
                    request.release_reset = options->release_reset;
                // A refusal returns here, before the line that reports a written statement.
                QUORL_ASSIGN_OR_RETURN(auto written, write_next_key_statement(request));
                fmt::print("key statement {} written: {}\n", written.version, platform::display(written.file));
                return {};
            } };
}

} // namespace quorl::cli
