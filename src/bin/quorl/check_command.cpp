/*
 * Registers `quorl check` and runs it, comparing a game folder with a release and repairing it.
 * Parsing fills a shared CheckOptions, and the returned closure hands it to run_check. That
 * function tests the folder, key and site first, then copies the options into an UpdateConfig and
 * drives the engine with a progress bar. The rate validators turn sizes such as 2M into byte
 * counts during parsing, so run_check sees plain numbers.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "progress_bar.hpp"
#include "release_options.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/check.hpp"
#include "quorl/config.hpp"
#include "quorl/languages.hpp"
#include "quorl/platform.hpp"

namespace quorl::cli {

namespace {

// The initial values here are the command's defaults, and capture_default_str shows several of
// them in the help. The ranges are enforced by the option checks in add_check_command, not by this
// type.
struct CheckOptions {
    std::string root;
    std::string base_url;
    ReleaseOptions release;
    bool quick = false;
    bool fresh = false;
    bool no_patches = false;
    std::vector<std::string> paths;
    std::size_t concurrency = 4;
    unsigned max_attempts = 3;
    unsigned stall_timeout = 30;
    // 0 stands for no limit. The option itself refuses 0, so this value means that --max-rate was
    // left out.
    std::uint64_t max_rate = 0;
    std::uint64_t min_rate = default_min_download_rate;
    std::string product = build_settings::product;
    std::string channel = build_settings::channel;
};

// A download rate as 500k or 2M, above 0. CLI11 alone would read "-5" as
// 2^64 - 5, and 0 as a rate, both of which would quietly mean no limit.
CLI::Validator download_rate()
{
    const CLI::Validator size = CLI::AsSizeValue(false);
    return CLI::Validator(
        [size](std::string& text) -> std::string {
            // Copied first because size rewrites text in place, and the refusal must quote what
            // the user typed.
            const std::string given = text;
            const auto refused = "Value " + given + " must be above 0 (leave --max-rate out for no limit)";
            // Tested before the conversion, since a minus sign can no longer be seen once the
            // number has wrapped round.
            if (given.find('-') != std::string::npos)
                return refused;
            if (auto error = size(text); !error.empty())
                return error;
            // By now text holds a plain byte count: 500k has become 512000, while 0k has become 0
            // and is refused here.
            return text == "0" ? refused : std::string();
        },
        size.get_description());
}

// A floor rate as 4k or 1M; 0 turns the floor off. Negative numbers are
// refused: CLI11 alone would read "-5" as 2^64 - 5.
CLI::Validator floor_rate()
{
    const CLI::Validator size = CLI::AsSizeValue(false);
    return CLI::Validator(
        [size](std::string& text) -> std::string {
            if (text.find('-') != std::string::npos)
                return "Value " + text + " must be 0 or above";
            // Rewrites text to bytes, so 4k becomes 4096; 0 passes through unchanged and means no
            // floor.
            return size(text);
        },
        size.get_description());
}

// Checks what it can before starting the engine, so a wrong folder, a missing key or a missing
// site fails without any download. Errors are returned, not printed; main shows them.
Result<CheckSummary> run_check(const CheckOptions& options)
{
    const std::filesystem::path root = options.root;
    auto metadata = platform::file_metadata(root);
    // Missing metadata and a plain file are refused alike: the folder must already exist, and a
    // mistyped --root is not created.
    if (!metadata || !metadata->is_directory)
        return std::unexpected(make_error("game folder does not exist or is not a directory: {}", options.root));
    QUORL_TRY(require_public_key(options.release));
    // An empty --base-url is acceptable only when the build supplies a site to fall back on.
    if (options.base_url.empty() && std::string_view(build_settings::site_url).empty())
        return std::unexpected(make_error("--base-url is required: this quorl was built without a site"));

    // The flag is inverted: --quick passes false, a normal run passes true.
    auto config = UpdateConfig::create(root, !options.quick);
    // Without --base-url the address that UpdateConfig::create chose stays in place.
    if (!options.base_url.empty())
        config.base_url = options.base_url;
    config.public_key_hex = options.release.public_key;
    config.extra_ca_file = options.release.ca_file;
    config.concurrency = options.concurrency;
    // The cast loses nothing because --max-attempts is limited to 1 to 255; without that range,
    // 300 would become 44.
    config.max_attempts = static_cast<std::uint8_t>(options.max_attempts);
    // What the launcher does at every start; `quorl check` does it only when
    // asked, so that a re-check of an unchanged client hashes nothing.
    config.clear_local_state = options.fresh;
    config.stall_timeout = std::chrono::seconds(options.stall_timeout);
    config.max_download_rate = options.max_rate;
    config.min_download_rate = options.min_rate;
    config.accept_unpinned_manifests = accepts_unpinned_manifests(options.release);
    config.use_patches = !options.no_patches;
    config.product = options.product;
    config.channel = options.channel;

    // The size passed never drops below 4: --concurrency 1 still asks for 4, while 16 asks for 16.
    QUORL_ASSIGN_OR_RETURN(auto runtime, Runtime::create(std::max<std::size_t>(4, options.concurrency)));
    // Must outlive the engine call below, because its callback keeps a pointer to this object.
    ProgressBar bar;
    // No --path means a check of the whole manifest set chosen above; otherwise the given paths
    // limit the run.
    auto summary = options.paths.empty()
        ? check_and_repair(*runtime, std::move(config), bar.callback())
        : check_and_repair_paths(*runtime, std::move(config), bar.callback(), options.paths);
    // Clears the bar on success and failure alike, before the caller prints a summary or main
    // prints an error.
    bar.finish();
    return summary;
}

} // namespace

Command add_check_command(CLI::App& app)
{
    auto* command = app.add_subcommand("check", "Check a game folder against the release and repair it");
    // Shared ownership matters here: CLI11 writes into these fields during parsing, after this
    // function has returned, and the closure below reads them later still.
    auto options = std::make_shared<CheckOptions>();
    command->add_option("--root", options->root, "The game folder")->required();
    command->add_option("--base-url", options->base_url,
                        std::string_view(build_settings::site_url).empty()
                            ? "Where files.txt is served (required: this build has no site)"
                            : "Where files.txt is served (default: the build's site)");
    add_release_options(*command, options->release);
    command->add_flag("--quick", options->quick, "Check the system manifest only (the \"system_en\" folder)");
    // With extra arguments off, each --path takes a single value; otherwise a list option would
    // also swallow the words that follow it.
    command->add_option("--path", options->paths, "Check only this manifest path (repeatable)")
        ->allow_extra_args(false);
    command->add_option("--concurrency", options->concurrency, "Hashes and downloads at once")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    command->add_option("--max-attempts", options->max_attempts, "Failed repairs of one file that end the run")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    command->add_option("--stall-timeout", options->stall_timeout, "Seconds without data that fail a transfer")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    // A transform, unlike a check, replaces the text, so the conversion to an integer sees 2097152
    // instead of 2M.
    command->add_option("--max-rate", options->max_rate,
                        "Most bytes per second to download, all transfers together, as 500k or 2M "
                        "(k, M, G: powers of 1024); without it, no limit")
        ->transform(download_rate());
    // Here too the suffix must be turned into bytes before the integer is read.
    command->add_option("--min-rate", options->min_rate,
                        "Fewest bytes per second the transfers must bring together over each stall time-out, "
                        "each its share; a place below it is left as if it had stalled (0: no floor)")
        ->transform(floor_rate())
        ->capture_default_str();
    command->add_flag("--fresh", options->fresh,
                      "Remove the hash cache first, as the launcher does");
    command->add_flag("--no-patches", options->no_patches,
                      "Download whole files only, never the release's patches (nor its patch list)");
    command->add_option("--product", options->product, "The game the release must be for")->capture_default_str();
    command->add_option("--channel", options->channel, "The line of releases the release must be of")
        ->capture_default_str();

    // The closure's copy of the shared pointer keeps the options alive until main calls it. An
    // error from run_check leaves at once, so no summary is printed for a failed run.
    return { command, [options]() -> Result<void> {
                QUORL_ASSIGN_OR_RETURN(auto summary, run_check(*options));
                // The launcher's English summary, word for word; what patches
                // did, only when they did something.
                fmt::print("{}\n", in_language(summary_details(summary), Language::english));
                if (summary.files_patched > 0)
                    fmt::print("{} of them from patches\n", summary.files_patched);
                if (!summary.patch_list_refused.empty())
                    fmt::print("patch list not used: {}\n", summary.patch_list_refused);
                return {};
            } };
}

} // namespace quorl::cli
