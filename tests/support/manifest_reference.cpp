#include "support/manifest_reference.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "format/json_fields.hpp"

namespace quorl::test {

namespace {

using json_fields::ObjectReader;

// The entry's keys, in the order of the format; a key's bit in the sets below
// is 1 << its value.
enum class Field : int { path, size, hash, object, object_size, object_hash, count, none = -1 };

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> field_names {
    "path", "size", "hash", "object", "object_size", "object_hash",
};

constexpr unsigned bit_of(Field field) { return 1u << static_cast<int>(field); }

// Reads a plain, well-formed entry line straight into an entry, without a
// document per line: a client of 100,000 files has as many lines. Anything
// else (an error, a duplicate or missing key, a wrong type, a nested value)
// gives up, and the document reader below decides, with its own messages.
class EntryLineReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<ManifestEntry> read(std::string_view line)
    {
        // nlohmann would stop at a NUL; the document reader refuses it.
        if (line.find('\0') != std::string_view::npos)
            return std::nullopt;
        if (!nlohmann::json::sax_parse(line.begin(), line.end(), this) || m_seen != all_fields)
            return std::nullopt;
        return std::move(m_entry);
    }

    bool null() override { return unknown_scalar(); }
    bool boolean(bool) override { return unknown_scalar(); }
    bool number_integer(number_integer_t) override { return unknown_scalar(); }
    bool number_float(number_float_t, const string_t&) override { return unknown_scalar(); }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool start_object(std::size_t) override { return ++m_depth == 1; }
    bool end_object() override { return --m_depth == 0; }

    bool key(string_t& name) override
    {
        m_field = Field::none;
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (name == field_names[i])
                m_field = static_cast<Field>(i);
        // A key given twice is left to the document reader. Known keys are
        // tracked by bit: a set of strings cost six allocations per line.
        if (m_field != Field::none) {
            const unsigned bit = bit_of(m_field);
            if (m_keys & bit)
                return false;
            m_keys |= bit;
            return true;
        }
        if (std::ranges::find(m_other_keys, name) != m_other_keys.end())
            return false;
        m_other_keys.push_back(std::move(name));
        return true;
    }

    bool number_unsigned(number_unsigned_t value) override
    {
        if (m_field == Field::size)
            m_entry.size = value;
        else if (m_field == Field::object_size)
            m_entry.object_size = value;
        else
            return unknown_scalar();
        return mark();
    }

    bool string(string_t& value) override
    {
        switch (m_field) {
        case Field::path: m_entry.path = std::move(value); break;
        case Field::hash: m_entry.hash = std::move(value); break;
        case Field::object: m_entry.object = std::move(value); break;
        case Field::object_hash: m_entry.object_hash = std::move(value); break;
        default: return unknown_scalar();
        }
        return mark();
    }

private:
    static constexpr unsigned all_fields = bit_of(Field::count) - 1;

    bool unknown_scalar() const { return m_field == Field::none && m_depth == 1; }
    bool mark()
    {
        m_seen |= bit_of(m_field);
        return true;
    }

    ManifestEntry m_entry;
    unsigned m_keys = 0;
    std::vector<std::string> m_other_keys;
    int m_depth = 0;
    Field m_field = Field::none;
    unsigned m_seen = 0;
};

Result<ManifestEntry> read_entry(std::string_view line)
{
    if (auto entry = EntryLineReader().read(line))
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

// The outcome of one run of lines; line numbers count from the run's start.
struct ParsedLines {
    std::vector<ManifestEntry> entries;
    std::size_t lines = 0;
    std::size_t failed_line = 0; // 0: none
    std::optional<Error> failure;
    const char* failure_context = nullptr;
};

ParsedLines parse_lines(std::string_view text)
{
    ParsedLines parsed;
    parsed.entries.reserve(static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1);
    while (!text.empty()) {
        ++parsed.lines;
        auto end = text.find('\n');
        // A "\r" before the "\n" goes with the blanks that trimming removes.
        auto line = trim_blanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;

        auto entry = read_entry(line);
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
        parsed.entries.push_back(std::move(*entry));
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
// written twice with different content; one spelling on two different lines
// would be one file repaired towards two contents. The same line twice is
// one file listed twice.
Result<void> check_path_collisions(const std::vector<ManifestEntry>& entries)
{
    std::unordered_map<std::string_view, const ManifestEntry*, FoldedHash, FoldedEqual> first_lines;
    first_lines.reserve(entries.size());
    for (const auto& entry : entries) {
        auto [first, inserted] = first_lines.emplace(entry.path, &entry);
        if (inserted)
            continue;
        if (first->first != entry.path)
            return std::unexpected(
                make_error("case-insensitive path collision between {} and {}", first->first, entry.path));
        if (*first->second != entry)
            return std::unexpected(make_error("path {} listed twice", entry.path));
    }
    return {};
}

// Joins runs read in order (at least one) into one list. The first failure
// wins, its line counted from the start of the whole text; spellings are
// compared once every line has passed on its own.
Result<std::vector<ManifestEntry>> join_runs(std::vector<ParsedLines> runs)
{
    std::size_t lines_before = 0;
    std::size_t total = 0;
    for (auto& run : runs) {
        if (run.failure)
            return std::unexpected(std::move(*run.failure)
                                       .context(fmt::format(fmt::runtime(run.failure_context),
                                                            lines_before + run.failed_line)));
        lines_before += run.lines;
        total += run.entries.size();
    }
    std::vector<ManifestEntry> entries = std::move(runs.front().entries);
    entries.reserve(total);
    for (auto& run : runs | std::views::drop(1))
        std::ranges::move(run.entries, std::back_inserter(entries));
    QUORL_TRY(check_path_collisions(entries));
    return entries;
}

} // namespace

Result<std::vector<ManifestEntry>> parse_jsonl_manifest_reference(std::string_view text)
{
    std::vector<ParsedLines> runs;
    runs.push_back(parse_lines(text));
    return join_runs(std::move(runs));
}

} // namespace quorl::test
