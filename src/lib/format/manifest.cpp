#include "format/manifest.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <unordered_set>

#include <simdjson.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "format/json_fields.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/runtime.hpp"

namespace quorl {

namespace {

using json_fields::ObjectReader;

// The entry's keys, in the order of the format; a key's bit in the sets below
// is 1 << its value.
enum class Field : int { path, size, hash, object, object_size, object_hash, count, none = -1 };

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> field_names {
    "path", "size", "hash", "object", "object_size", "object_hash",
};

constexpr unsigned bit_of(Field field) { return 1u << static_cast<int>(field); }

// Reads a plain, well-formed entry line straight into an entry with simdjson,
// which validates the whole line (its DOM parser, unlike On-Demand, skips
// nothing). Anything else (an error, a duplicate or missing key, a wrong type,
// a nested value, a size that might be written "-0") gives up, and nlohmann's
// document reader below decides, with its own messages: simdjson's verdict
// never reaches a player, so the messages stay nlohmann's words.
class FastEntryReader {
public:
    // `readable` is how many bytes may be read from the line's first byte on:
    // simdjson reads up to SIMDJSON_PADDING bytes past a line's end, and a
    // line far enough from the end of the text is read where it lies.
    std::optional<ManifestEntry> read(std::string_view line, std::size_t readable)
    {
        const char* data = line.data();
        if (readable < line.size() + simdjson::SIMDJSON_PADDING) {
            m_padded.assign(line);
            m_padded.resize(line.size() + simdjson::SIMDJSON_PADDING, ' ');
            data = m_padded.data();
        }
        simdjson::dom::object object;
        if (m_parser.parse(data, line.size(), false).get(object) != simdjson::SUCCESS)
            return std::nullopt;

        ManifestEntry entry;
        unsigned keys = 0;
        m_other_keys.clear();
        for (auto [name, value] : object) {
            Field field = Field::none;
            for (std::size_t i = 0; i < field_names.size(); ++i)
                if (name == field_names[i])
                    field = static_cast<Field>(i);
            if (field == Field::none) {
                // Nested values may hold keys given twice: the document reader looks.
                if (value.is_object() || value.is_array() || std::ranges::find(m_other_keys, name) != m_other_keys.end())
                    return std::nullopt;
                m_other_keys.push_back(name);
                continue;
            }
            // Known keys are tracked by bit: a set of strings would cost
            // allocations on every line.
            const unsigned bit = bit_of(field);
            if (keys & bit)
                return std::nullopt;
            keys |= bit;
            switch (field) {
            case Field::size:
                if (!read_u64(value, entry.size))
                    return std::nullopt;
                break;
            case Field::object_size:
                if (!read_u64(value, entry.object_size))
                    return std::nullopt;
                break;
            default: {
                std::string_view text;
                if (value.get_string().get(text) != simdjson::SUCCESS)
                    return std::nullopt;
                string_of(entry, field).assign(text);
            }
            }
        }
        if (keys != all_fields)
            return std::nullopt;
        return entry;
    }

private:
    static constexpr unsigned all_fields = bit_of(Field::count) - 1;

    // nlohmann calls "-0" a signed integer, which the sizes refuse; simdjson
    // reads it as the integer 0, so a zero is left to the document reader.
    static bool read_u64(simdjson::dom::element value, std::uint64_t& out)
    {
        switch (value.type()) {
        case simdjson::dom::element_type::UINT64:
            return value.get_uint64().get(out) == simdjson::SUCCESS;
        case simdjson::dom::element_type::INT64: {
            std::int64_t signed_value = 0;
            if (value.get_int64().get(signed_value) != simdjson::SUCCESS || signed_value <= 0)
                return false;
            out = static_cast<std::uint64_t>(signed_value);
            return true;
        }
        default:
            return false;
        }
    }

    static std::string& string_of(ManifestEntry& entry, Field field)
    {
        switch (field) {
        case Field::path: return entry.path;
        case Field::hash: return entry.hash;
        case Field::object: return entry.object;
        default: return entry.object_hash;
        }
    }

    simdjson::dom::parser m_parser;
    std::vector<std::string_view> m_other_keys;
    std::string m_padded;
};

Result<ManifestEntry> read_entry(std::string_view line, std::size_t readable, FastEntryReader& fast)
{
    if (auto entry = fast.read(line, readable))
        return std::move(*entry);
    QUORL_ASSIGN_OR_RETURN(auto document, json_fields::parse_document(line));
    QUORL_ASSIGN_OR_RETURN(auto fields, ObjectReader::from(document));
    ManifestEntry entry;
    QUORL_ASSIGN_OR_RETURN(entry.path, fields.string("path"));
    QUORL_ASSIGN_OR_RETURN(entry.size, fields.u64("size"));
    QUORL_ASSIGN_OR_RETURN(entry.hash, fields.string("hash"));
    QUORL_ASSIGN_OR_RETURN(entry.object, fields.string("object"));
    QUORL_ASSIGN_OR_RETURN(entry.object_size, fields.u64("object_size"));
    QUORL_ASSIGN_OR_RETURN(entry.object_hash, fields.string("object_hash"));
    return entry;
}

Result<std::string> entry_line(const ManifestEntry& entry)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["path"] = entry.path;
    line["size"] = entry.size;
    line["hash"] = entry.hash;
    line["object"] = entry.object;
    line["object_size"] = entry.object_size;
    line["object_hash"] = entry.object_hash;
    try {
        return line.dump() + "\n";
    } catch (const nlohmann::ordered_json::exception& exception) {
        // Only ill-formed UTF-8 in a string gets here.
        return std::unexpected(
            json_fields::error_from(exception).context(fmt::format("cannot write manifest entry {}", entry.path)));
    }
}

// The outcome of one run of lines; line numbers count from the run's start.
struct ParsedLines {
    std::size_t entries = 0; // written to the front of the run's slots
    std::size_t lines = 0;
    std::size_t failed_line = 0; // 0: none
    std::optional<Error> failure;
    const char* failure_context = nullptr;
};

// The lines of a text, each ended by "\n" or by the end of the text: at most
// one entry each.
std::size_t count_lines(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count(text, '\n')) + (text.ends_with('\n') ? 0 : 1);
}

// `text_end` is the end of the whole text the run was cut from; `slots` holds
// count_lines(text) entries.
ParsedLines parse_lines(std::string_view text, const char* text_end, std::span<ManifestEntry> slots)
{
    FastEntryReader fast;
    ParsedLines parsed;
    while (!text.empty()) {
        ++parsed.lines;
        auto end = text.find('\n');
        // A "\r" before the "\n" goes with the blanks that trimming removes.
        auto line = trim_blanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;

        auto entry = read_entry(line, static_cast<std::size_t>(text_end - line.data()), fast);
        if (!entry) {
            parsed.failure = std::move(entry).error();
            parsed.failure_context = "invalid manifest JSONL line {}";
        } else if (auto valid = validate_manifest_entry(*entry); !valid) {
            parsed.failure = std::move(valid).error();
            parsed.failure_context = "invalid manifest entry at line {}";
        }
        if (parsed.failure) {
            parsed.failed_line = parsed.lines;
            return parsed;
        }
        slots[parsed.entries++] = std::move(*entry);
    }
    return parsed;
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
            return std::unexpected(std::move(*run.failure)
                                       .context(fmt::format(fmt::runtime(run.failure_context),
                                                            lines_before + run.failed_line)));
        // Blank lines leave slots empty: the entries close up behind them.
        if (total != lines_before)
            std::move(entries.begin() + static_cast<std::ptrdiff_t>(lines_before),
                      entries.begin() + static_cast<std::ptrdiff_t>(lines_before + run.entries),
                      entries.begin() + static_cast<std::ptrdiff_t>(total));
        lines_before += run.lines;
        total += run.entries;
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
        QUORL_ASSIGN_OR_RETURN(auto line, entry_line(entry));
        buffer += line;
        if (buffer.size() >= flush_at)
            QUORL_TRY(flush());
    }
    QUORL_TRY(flush());
    return out.close();
}

} // namespace quorl
