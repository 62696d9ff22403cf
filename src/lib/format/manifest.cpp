#include "format/manifest.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "format/index.hpp"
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

// One run of lines: its entries go to the run's own slots, their texts to
// the run's own block, offsets counted from the block's start.
struct ReadRun {
    ParsedLines lines;
    std::string text;
};

// `text_end` is the end of the whole text the run was cut from; `slots`
// holds count_lines(text) entries.
ReadRun read_run(std::string_view text, const char* text_end, std::span<Manifest::Entry> slots)
{
    ReadRun run;
    std::size_t next = 0;
    run.lines = jsonl::parse_lines_each(text, text_end, entry_fields, validate_manifest_entry, line_errors,
                                        [&](ManifestEntry& entry) { slots[next++] = Manifest::compact(entry, run.text); });
    return run;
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
// written twice with different content; one spelling on two lines that say
// different things would be one file repaired towards two contents, which no
// run could ever end with. The same line twice says one thing twice.
// `same_line(i, j)` tells whether lines i and j are the same. The first
// spelling of each folded path is kept by its index in a table of open
// addressing: a set of 100,000 nodes would cost as many allocations.
template <class Paths, class SameLine>
Result<void> check_path_collisions(std::size_t count, const Paths& path_of, const SameLine& same_line)
{
    constexpr std::size_t empty = std::numeric_limits<std::size_t>::max();
    std::size_t size = 16;
    while (size < count * 2)
        size *= 2;
    const std::size_t mask = size - 1;
    std::vector<std::size_t> first_spellings(size, empty);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view path = path_of(i);
        for (std::size_t slot = FoldedHash {}(path) & mask;; slot = (slot + 1) & mask) {
            if (first_spellings[slot] == empty) {
                first_spellings[slot] = i;
                break;
            }
            const std::size_t first_index = first_spellings[slot];
            std::string_view first = path_of(first_index);
            if (!FoldedEqual {}(first, path))
                continue;
            if (first != path)
                return std::unexpected(make_error("case-insensitive path collision between {} and {}", first, path));
            if (!same_line(first_index, i))
                return std::unexpected(make_error("path {} listed twice", path));
            break;
        }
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
// `entries` (as many as its lines, one after another), into one manifest.
// The first failure wins, its line counted from the start of the whole text;
// spellings are compared once every line has passed on its own. The entries
// are made once for all runs and moved within: 100,000 of them copied into
// another list would be held twice at the peak.
Result<Manifest> join_runs(std::vector<Manifest::Entry> entries, std::vector<ReadRun> runs)
{
    std::size_t lines_before = 0;
    std::size_t text_bytes = 0;
    for (auto& run : runs) {
        if (run.lines.failure)
            return std::unexpected(std::move(run.lines).failure_at(lines_before));
        lines_before += run.lines.lines;
        text_bytes += run.text.size();
    }
    std::string text;
    text.reserve(text_bytes);
    lines_before = 0;
    std::size_t total = 0;
    for (auto& run : runs) {
        // Blank lines leave slots empty: the entries close up behind them.
        for (std::size_t i = 0; i < run.lines.records; ++i) {
            Manifest::Entry entry = entries[lines_before + i];
            entry.text_offset += text.size();
            entries[total + i] = entry;
        }
        text += run.text;
        run.text = std::string();
        lines_before += run.lines.lines;
        total += run.lines.records;
    }
    entries.resize(total);
    // Every entry passed validate_manifest_entry, its path with it.
    Manifest manifest(std::move(text), std::move(entries), true);
    QUORL_TRY(check_path_collisions(
        manifest.size(), [&](std::size_t i) { return manifest.path(i); },
        [&](std::size_t i, std::size_t j) { return manifest.entry(i) == manifest.entry(j); }));
    return manifest;
}

// Below this, handing lines to other threads costs more than it saves.
constexpr std::size_t parallel_parse_bytes = 1 << 20;

// Whether `object` is the name object_name_for_hash gives `hash`, without
// writing that name: every entry of a release is asked.
bool is_derived_object(std::string_view object, std::string_view hash)
{
    constexpr std::string_view suffix = ".zst";
    const std::size_t length = names::object_prefix.size() + 3 + hash.size() + suffix.size();
    if (object.size() != length || !object.starts_with(names::object_prefix) || !object.ends_with(suffix))
        return false;
    object.remove_prefix(names::object_prefix.size());
    return object.substr(0, 2) == hash.substr(0, 2) && object[2] == '/' && object.substr(3, hash.size()) == hash;
}

std::string derived_object_name(const Digest& hash)
{
    auto digits = digest_digits(hash);
    return object_name_for_hash(std::string_view(digits.data(), digits.size()));
}

} // namespace

std::string_view Manifest::path(std::size_t index) const { return path_of(m_entries[index]); }

std::string_view Manifest::path_of(const Entry& entry) const
{
    return std::string_view(m_text).substr(entry.text_offset, entry.path_length);
}

ManifestEntry Manifest::entry(std::size_t index) const
{
    const Entry& entry = m_entries[index];
    auto hash = digest_digits(entry.hash);
    auto object_hash = digest_digits(entry.object_hash);
    return ManifestEntry {
        .path = std::string(path(index)),
        .size = entry.size,
        .hash = std::string(hash.data(), hash.size()),
        .object = entry.object_length == derived_object
            ? derived_object_name(entry.hash)
            : std::string(std::string_view(m_text).substr(entry.text_offset + entry.path_length, entry.object_length)),
        .object_size = entry.object_size,
        .object_hash = std::string(object_hash.data(), object_hash.size()),
    };
}

std::vector<ManifestEntry> Manifest::entries() const
{
    std::vector<ManifestEntry> expanded;
    expanded.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        expanded.push_back(entry(i));
    return expanded;
}

Result<Manifest> Manifest::from_entries(std::span<const ManifestEntry> entries)
{
    Manifest manifest;
    std::size_t text_bytes = 0;
    for (const auto& entry : entries)
        text_bytes += entry.path.size() + entry.object.size();
    manifest.reserve(entries.size(), text_bytes);
    for (const auto& entry : entries) {
        if (!is_digest_text(entry.hash) || !is_digest_text(entry.object_hash))
            return std::unexpected(make_error("manifest hashes must be 64-char BLAKE3 hex strings"));
        manifest.push_back(entry);
    }
    return manifest;
}

Manifest::Manifest(std::string text, std::vector<Entry> entries, bool paths_checked)
    : m_text(std::move(text))
    , m_entries(std::move(entries))
    , m_paths_checked(paths_checked)
{
}

Manifest::Entry Manifest::compact(const ManifestEntry& entry, std::string& text)
{
    // A manifest is read whole into memory, far below 4 GiB: lengths fit.
    auto hash = digest_from_text(entry.hash);
    auto object_hash = digest_from_text(entry.object_hash);
    Entry compact {
        .size = entry.size,
        .object_size = entry.object_size,
        .hash = hash.value_or(Digest {}),
        .object_hash = object_hash.value_or(Digest {}),
        .text_offset = text.size(),
        .path_length = static_cast<std::uint32_t>(entry.path.size()),
        .object_length = derived_object,
    };
    text += entry.path;
    if (!hash || !is_derived_object(entry.object, entry.hash)) {
        compact.object_length = static_cast<std::uint32_t>(entry.object.size());
        text += entry.object;
    }
    return compact;
}

void Manifest::push_back(const ManifestEntry& entry)
{
    m_entries.push_back(compact(entry, m_text));
    m_paths_checked = false;
}

void Manifest::erase_if(const std::function<bool(std::string_view path)>& drop)
{
    std::erase_if(m_entries, [&](const Entry& entry) { return drop(path_of(entry)); });
}

void Manifest::reserve(std::size_t entries, std::size_t text_bytes)
{
    m_entries.reserve(entries);
    m_text.reserve(text_bytes);
}

namespace {

// Every run of a text read; not yet joined.
struct ReadRuns {
    std::vector<Manifest::Entry> entries;
    std::vector<ReadRun> runs;
};

// The whole text as one run, on this thread.
ReadRuns read_as_one_run(std::string_view text)
{
    ReadRuns read;
    read.entries.resize(count_lines(text));
    read.runs.push_back(read_run(text, text.data() + text.size(), read.entries));
    return read;
}

// On the workers for a large text.
ReadRuns read_runs(std::string_view text, Runtime& runtime)
{
    const std::size_t threads = runtime.worker_threads();
    if (text.size() < parallel_parse_bytes || threads < 2)
        return read_as_one_run(text);

    // A client of 100,000 files has as many lines: its runs are read on the
    // workers, then joined in order, so the first bad line is the one named.
    auto runs = split_lines(text, threads);
    std::vector<std::size_t> first_slots;
    std::size_t slots = 0;
    for (auto run : runs) {
        first_slots.push_back(slots);
        slots += count_lines(run);
    }
    std::vector<Manifest::Entry> entries;
    entries.reserve(slots);
    platform::advise_large_buffer(entries.data(), entries.capacity() * sizeof(Manifest::Entry));
    entries.resize(slots);
    auto results = std::make_shared<CompletionQueue<std::pair<std::size_t, ReadRun>>>();
    // Every run is waited for below, so the workers may write to `entries`;
    // should queueing one fail, those already queued are waited for first.
    std::size_t queued = 0;
    try {
        for (; queued < runs.size(); ++queued) {
            std::span<Manifest::Entry> run_slots(entries.data() + first_slots[queued], count_lines(runs[queued]));
            runtime.submit([results, i = queued, run = runs[queued], end = text.data() + text.size(), run_slots] {
                results->push({ i, read_run(run, end, run_slots) });
            });
        }
    } catch (...) {
        for (std::size_t i = 0; i < queued; ++i)
            (void)results->pop();
        throw;
    }
    std::vector<ReadRun> read(runs.size());
    for (std::size_t received = 0; received < runs.size(); ++received) {
        auto [i, run] = results->pop();
        read[i] = std::move(run);
    }
    return { std::move(entries), std::move(read) };
}

} // namespace

Result<Manifest> read_manifest(std::string_view text)
{
    auto read = read_as_one_run(text);
    return join_runs(std::move(read.entries), std::move(read.runs));
}

Result<Manifest> read_manifest(std::string_view text, Runtime& runtime)
{
    auto read = read_runs(text, runtime);
    return join_runs(std::move(read.entries), std::move(read.runs));
}

Result<Manifest> read_manifest(std::vector<std::byte> bytes, Runtime& runtime,
                               const std::function<void()>& bytes_gone)
{
    auto read = read_runs(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), runtime);
    // The entries hold what they need: a 30 MB text need not stay beside the join.
    bytes = std::vector<std::byte>();
    if (bytes_gone)
        bytes_gone();
    return join_runs(std::move(read.entries), std::move(read.runs));
}

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text)
{
    QUORL_ASSIGN_OR_RETURN(auto manifest, read_manifest(text));
    return manifest.entries();
}

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text, Runtime& runtime)
{
    QUORL_ASSIGN_OR_RETURN(auto manifest, read_manifest(text, runtime));
    return manifest.entries();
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
    return check_path_collisions(
        entries.size(), [&](std::size_t i) { return std::string_view(entries[i].path); },
        [&](std::size_t i, std::size_t j) { return entries[i] == entries[j]; });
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
