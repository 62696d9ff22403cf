/*
 * Registers `quorl publish`, which turns a client folder into a signed release tree and reports
 * what was done. Parsing fills a shared PublishOptions; the closure confirms that a signing key is
 * available, copies the options into a VersionerConfig and calls run_versioner with a progress
 * bar. After the bar is cleared, the summary is printed in parts: sizes, reuse and patches if
 * earlier releases were given, left-out entries, times and signing details.
 */
#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.hpp"
#include "progress_bar.hpp"
#include "release_claims.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/languages.hpp"
#include "quorl/publisher.hpp"

namespace quorl::cli {

namespace {

// Parser targets with the command's defaults. The site, product and channel start from the build
// settings, so a plain run publishes for launchers built with the same values.
struct PublishOptions {
    std::string client;
    std::string out;
    std::string base_url = build_settings::site_url;
    // 0 is a request for one worker per hardware thread, not for none.
    std::size_t workers = 0;
    std::vector<std::string> previous;
    std::vector<std::string> mirrors;
    ReleaseClaims claims;
    std::string product = build_settings::product;
    std::string channel = build_settings::channel;
};

// One line per kind of entry left out, naming the first few; none when
// nothing was. A Windows client holds no links, but the operator who made
// them must learn that the release does not either.
void print_left_out(const std::vector<LeftOutEntry>& left_out)
{
    // Caps the names, not the count: with 7 links the line says 7, names 5 and ends with "and 2
    // more".
    constexpr std::size_t shown = 5;
    // Fixes the order of the lines, links first, whatever order the entries came in.
    for (const auto kind : { LeftOutEntry::Kind::link, LeftOutEntry::Kind::other }) {
        // Views into left_out, which the caller keeps alive during this call, so no path is
        // copied.
        std::vector<std::string_view> paths;
        for (const auto& entry : left_out)
            if (entry.kind == kind)
                paths.push_back(entry.path);
        if (paths.empty())
            continue;
        const bool one = paths.size() == 1;
        if (kind == LeftOutEntry::Kind::link)
            fmt::print("left out: {} link{} (not followed: a release holds regular files only): ", paths.size(),
                       one ? "" : "s");
        else
            fmt::print("left out: {} {} that {} not a regular file, folder or link (a FIFO, socket or device): ",
                       paths.size(), one ? "entry" : "entries", one ? "is" : "are");
        // The min is required because first must not ask for more elements than the span holds; 3
        // paths give 3 names.
        fmt::print("{}", fmt::join(std::span(paths).first(std::min(shown, paths.size())), ", "));
        if (paths.size() > shown)
            fmt::print(" and {} more", paths.size() - shown);
        fmt::print("\n");
    }
}

// What the earlier releases gave: objects, and patches from their contents.
void print_previous(const VersionerSummary& summary, std::size_t releases)
{
    // Expects at least one release. The caller prints this part only when --previous was given,
    // and with 0 the equality test below would hold for no releases at all.
    const bool one = releases == 1;
    if (one)
        fmt::print("reused: {} objects of the previous release", summary.objects_reused);
    else
        fmt::print("reused: {} objects of the {} previous releases", summary.objects_reused, releases);
    // Collected first and joined at the end, so the brackets appear only when there is something
    // to say.
    std::vector<std::string> notes;
    // The whole-set case must come before the partial one, which would also match it. With 3
    // earlier releases, a count of 3 says every object was compressed again, while a count of 1
    // says "1 of them".
    if (summary.previous_releases_compressed_otherwise == releases)
        notes.push_back(fmt::format("{} compressed differently: every object compressed again",
                                    one ? "it was" : "they were"));
    else if (summary.previous_releases_compressed_otherwise > 0)
        notes.push_back(fmt::format("{} of them compressed differently, no object taken from it",
                                    summary.previous_releases_compressed_otherwise));
    if (summary.previous_objects_rejected > 0)
        notes.push_back(fmt::format("{} missing, damaged or compressed otherwise, compressed again",
                                    summary.previous_objects_rejected));
    if (summary.objects_proved_by_compressing > 0)
        notes.push_back(fmt::format("{} without a record of this publisher's encoder, compressed again to prove them",
                                    summary.objects_proved_by_compressing));
    if (!notes.empty())
        fmt::print(" ({})", fmt::join(notes, "; "));
    fmt::print("\n");
    fmt::print("patches: {} ({} bytes)\n", summary.patches_made, summary.patch_bytes);
}

} // namespace

Command add_publish_command(CLI::App& app)
{
    auto* command = app.add_subcommand("publish", "Publish a client folder as a signed release tree");
    // Held by the options' users as well as this function: the parser writes through it later, and
    // the closure keeps it alive until the command runs.
    auto options = std::make_shared<PublishOptions>();
    command->add_option("--client", options->client, "The prepared client folder")->required();
    command->add_option("--out", options->out, "The release folder; emptied and refilled")->required();
    command->add_option("--base-url", options->base_url, "Base URL written into the index")->capture_default_str();
    command->add_option("--mirror", options->mirrors,
                        "Base URL of a mirror of the release (repeatable, tried in this order after --base-url)");
    command->add_option("--workers", options->workers, "Files compressed at once (0: one per hardware thread)")
        ->capture_default_str();
    // Repeatable; each folder lands in one list, whose length print_previous later reports.
    command->add_option("--previous", options->previous,
                        "An earlier release folder (repeatable): its objects are reused once checked, and patches are "
                        "made from its contents of the files that changed");
    // The claim options are shared with other code and write into options->claims; the lifetime
    // passed here is their default number of days.
    add_release_claim_options(*command, options->claims, static_cast<int>(default_release_lifetime.count()));
    command->add_option("--product", options->product, "The game the release is for, as launchers are built")
        ->capture_default_str();
    command->add_option("--channel", options->channel, "The line of releases, as launchers are built")
        ->capture_default_str();
    command->footer("The release key's seed is read from QUORL_SIGNING_SEED_HEX (see `quorl keys new-release`); "
                    "files.txt.sig, for launchers built before release keys, is signed by the seed in "
                    "QUORL_LEGACY_SIGNING_SEED_HEX when it is set.");

    return { command, [options]() -> Result<void> {
                // A missing seed would otherwise be found only after every
                // object has been compressed.
                QUORL_TRY(default_public_key_hex());

                // Built when the command runs, because the options hold no parsed values before
                // that.
                auto config = VersionerConfig::create(options->client, options->out);
                config.base_url = options->base_url;
                config.mirrors = options->mirrors;
                config.workers = options->workers;
                // assign converts the option strings to the element type of the config's list.
                config.previous_releases.assign(options->previous.begin(), options->previous.end());
                config.release = options->claims.release();
                config.expires_in = std::chrono::days(options->claims.expires_in_days);
                config.key_statements = options->claims.key_statements;
                config.root_key_hex = options->claims.root_key;
                config.product = options->product;
                config.channel = options->channel;
                // Declared in the closure so that it outlives run_versioner, which reports through
                // a callback pointing at this object.
                ProgressBar bar;
                config.progress = bar.callback();
                auto summary = run_versioner(config);
                // Comes before the result is tested, so that an error message and a summary both
                // start on a clean line.
                bar.finish();
                // The error is passed up for main to print, and no figures appear for a failed
                // publish.
                if (!summary)
                    return std::unexpected(std::move(summary).error());

                fmt::print("files: {}\n", summary->file_count);
                fmt::print("source: {} MB\n", megabytes_text(summary->source_bytes));
                fmt::print("objects: {} MB\n", megabytes_text(summary->object_bytes));
                // Without earlier releases there is nothing to reuse or patch from, so those lines
                // are left out.
                if (!options->previous.empty())
                    print_previous(*summary, options->previous.size());
                print_left_out(summary->left_out);
                // Splits milliseconds with integers and pads the remainder: 12034 ms prints as
                // 12.034 s, where an unpadded remainder would read 12.34.
                fmt::print("time: {}.{:03} s", summary->elapsed_ms / 1000, summary->elapsed_ms % 1000);
                if (!options->previous.empty())
                    fmt::print(", of which making patches {}.{:03} s", summary->patch_stage_ms / 1000,
                               summary->patch_stage_ms % 1000);
                fmt::print("\n");
                // Reports the values taken from the summary, so the operator sees what the
                // finished release carries instead of an echo of the options.
                print_signing(summary->release, summary->expires, summary->key_statement, summary->public_key_hex,
                              summary->legacy_key_hex);
                return {};
            } };
}

} // namespace quorl::cli
