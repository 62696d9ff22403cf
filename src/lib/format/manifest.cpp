#include "format/manifest.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <unordered_set>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "format/jsonl_records.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/runtime.hpp"

namespace quorl {

namespace {

// The entry's keys, in the order of the format.
constexpr jsonl::Fields<ManifestEntry, 6> entry_fields { {
    { "path", &ManifestEntry::path },
    { "size", &ManifestEntry::size },
    { "hash", &ManifestEntry::hash },
    { "object", &ManifestEntry::object },
    { "object_size", &ManifestEntry::object_size },
    { "object_hash", &ManifestEntry::object_hash },
} };

constexpr jsonl::LineErrors line_errors {
    .unreadable = "invalid manifest JSONL line {}",
    .invalid = "invalid manifest entry at line {}",
};

using jsonl::count_lines;
using jsonl::ParsedLines;

// `text_end` is the end of the whole text the run was cut from; `slots` holds
// count_lines(text) entries.
ParsedLines parse_lines(std::string_view text, const char* text_end, std::span<ManifestEntry> slots)
{
    return jsonl::parse_lines(text, text_end, slots, entry_fields, validate_manifest_entry, line_errors);
}

// Paths that differ only in ASCII case are one key.
struct FoldedHash {
    std::size_t operator()(std::string_view text) const
    {
        std::size_t hash = 14695981039346656037ull; // FNV-1a
        for (char c : text) {
            hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            hash *= 1099511628211ull;
        }
        return hash;
    }
};
struct FoldedEqual {
    bool operator()(std::string_view left, std::string_view right) const { return ascii_iequals(left, right); }
};

// Windows folds case, so two spellings of one path would be one file
// written twice with different content.
Result<void> check_case_collisions(const std::vector<ManifestEntry>& entries)
{
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> first_spellings;
    first_spellings.reserve(entries.size());
    for (const auto& entry : entries) {
        auto [first, inserted] = first_spellings.insert(entry.path);
        // The same spelling twice is one file listed twice, not a collision.
        if (!inserted && *first != entry.path)
            return std::unexpected(make_error("case-insensitive path collision between {} and {}", *first, entry.path));
    }
    return {};
}

// Splits the text at line ends into about `count` runs of similar length.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t count)
{
    std::vector<std::string_view> runs;
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (runs.size() + 1 < count) {
            auto newline = text.find('\n', text.size() / (count - runs.size()));
            if (newline != std::string_view::npos)
                cut = newline + 1;
        }
        runs.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return runs;
}

// Joins runs read in order (at least one), each written to its own slots of
// `entries` (as many as its lines, one after another), into one list. The
// first failure wins, its line counted from the start of the whole text;
// spellings are compared once every line has passed on its own. One list for
// all runs: a list per run joined into another would hold 100,000 entries
// twice at the peak.
Result<std::vector<ManifestEntry>> join_runs(std::vector<ManifestEntry> entries, std::vector<ParsedLines> runs)
{
    std::size_t lines_before = 0;
    std::size_t total = 0;
    for (auto& run : runs) {
        if (run.failure)
            return std::unexpected(std::move(run).failure_at(lines_before));
        // Blank lines leave slots empty: the entries close up behind them.
        if (total != lines_before)
            std::move(entries.begin() + static_cast<std::ptrdiff_t>(lines_before),
                      entries.begin() + static_cast<std::ptrdiff_t>(lines_before + run.records),
                      entries.begin() + static_cast<std::ptrdiff_t>(total));
        lines_before += run.lines;
        total += run.records;
    }
    entries.resize(total);
    QUORL_TRY(check_case_collisions(entries));
    return entries;
}

// Below this, handing lines to other threads costs more than it saves.
constexpr std::size_t parallel_parse_bytes = 1 << 20;

} // namespace

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text)
{
    std::vector<ManifestEntry> entries(count_lines(text));
    std::vector<ParsedLines> runs;
    runs.push_back(parse_lines(text, text.data() + text.size(), entries));
    return join_runs(std::move(entries), std::move(runs));
}

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text, Runtime& runtime)
{
    const std::size_t threads = runtime.worker_threads();
    if (text.size() < parallel_parse_bytes || threads < 2)
        return parse_jsonl_manifest(text);

    // A client of 100,000 files has as many lines: its runs are read on the
    // workers, then joined in order, so the first bad line is the one named.
    auto runs = split_lines(text, threads);
    std::vector<std::size_t> first_slots;
    std::size_t slots = 0;
    for (auto run : runs) {
        first_slots.push_back(slots);
        slots += count_lines(run);
    }
    std::vector<ManifestEntry> entries;
    entries.reserve(slots);
    platform::advise_large_buffer(entries.data(), entries.capacity() * sizeof(ManifestEntry));
    entries.resize(slots);
    auto results = std::make_shared<CompletionQueue<std::pair<std::size_t, ParsedLines>>>();
    // Every run is waited for below, so the workers may write to `entries`;
    // should queueing one fail, those already queued are waited for first.
    std::size_t queued = 0;
    try {
        for (; queued < runs.size(); ++queued) {
            std::span<ManifestEntry> run_slots(entries.data() + first_slots[queued], count_lines(runs[queued]));
            runtime.submit([results, i = queued, run = runs[queued], end = text.data() + text.size(), run_slots] {
                results->push({ i, parse_lines(run, end, run_slots) });
            });
        }
    } catch (...) {
        for (std::size_t i = 0; i < queued; ++i)
            (void)results->pop();
        throw;
    }
    std::vector<ParsedLines> parsed(runs.size());
    for (std::size_t received = 0; received < runs.size(); ++received) {
        auto [i, lines] = results->pop();
        parsed[i] = std::move(lines);
    }

    return join_runs(std::move(entries), std::move(parsed));
}

Result<void> validate_manifest_entry(const ManifestEntry& entry)
{
    QUORL_TRY(validate_manifest_path(entry.path, false));
    QUORL_TRY(validate_manifest_path(entry.object, true));
    if (!entry.object.starts_with(names::object_prefix))
        return std::unexpected(make_error("object must be under versionado/: {}", entry.object));
    // The hash names files in the temporary folder: anything but hex digits
    // could lead a download out of it.
    if (!is_digest_text(entry.hash) || !is_digest_text(entry.object_hash))
        return std::unexpected(make_error("manifest hashes must be 64-char BLAKE3 hex strings"));
    return {};
}

Result<void> validate_manifest_entries(const std::vector<ManifestEntry>& entries)
{
    for (const auto& entry : entries)
        QUORL_TRY(validate_manifest_entry(entry));
    return check_case_collisions(entries);
}

Result<void> write_jsonl_manifest(const std::filesystem::path& file, const std::vector<ManifestEntry>& entries)
{
    auto opened = platform::File::create_write(file);
    if (!opened)
        return std::unexpected(
            std::move(opened).error().context(fmt::format("failed to create {}", platform::display(file))));
    auto& out = *opened;

    // Entries are a few hundred bytes; batching them keeps the system calls few.
    constexpr std::size_t flush_at = 1 << 20;
    std::string buffer;
    auto flush = [&]() -> Result<void> {
        QUORL_TRY(out.write_all(std::as_bytes(std::span(buffer))));
        buffer.clear();
        return {};
    };
    for (const auto& entry : entries) {
        QUORL_ASSIGN_OR_RETURN(auto line, add_context(jsonl::record_line(entry, entry_fields),
                                                      fmt::format("cannot write manifest entry {}", entry.path)));
        buffer += line;
        if (buffer.size() >= flush_at)
            QUORL_TRY(flush());
    }
    QUORL_TRY(flush());
    return out.close();
}

} // namespace quorl
