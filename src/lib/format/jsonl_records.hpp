#pragma once

// What the JSON Lines readers share (the manifests, the patch list): records
// of string and unsigned fields, one per line, read fast with simdjson and,
// for anything it does not read plainly, by the JSON document reader, whose
// words are the ones a reader of an error sees. For the format's readers
// only: it brings simdjson with it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "core/text.hpp"
#include "format/json_fields.hpp"
#include "quorl/error.hpp"

namespace quorl::jsonl {

// One key of a record's line and the member that holds its value.
template <class Record>
struct Field {
    std::string_view name;
    std::variant<std::string Record::*, std::uint64_t Record::*> member;
};

// Every key of a record, in the order lines are written with.
template <class Record, std::size_t Count>
using Fields = std::array<Field<Record>, Count>;

// Reads a plain, well-formed line straight into a record with simdjson,
// which validates the whole line (its DOM parser, unlike On-Demand, skips
// nothing). Anything else (an error, a duplicate or missing key, a wrong
// type, a nested value, a size that might be written "-0") gives up, and
// read_record's document reader decides, with its own messages: simdjson's
// verdict never reaches a player. One per thread.
template <class Record, std::size_t Count>
class FastReader {
    static_assert(Count < 32, "keys are tracked as bits of an unsigned");

public:
    explicit FastReader(const Fields<Record, Count>& fields)
        : m_fields(fields)
    {
    }

    // `readable` is how many bytes may be read from the line's first byte on:
    // simdjson reads up to SIMDJSON_PADDING bytes past a line's end, and a
    // line far enough from the end of the text is read where it lies.
    std::optional<Record> read(std::string_view line, std::size_t readable)
    {
        Record record;
        if (!read_into(line, readable, record))
            return std::nullopt;
        return record;
    }

    // The same into a record whose strings keep their room from the line
    // before; false leaves it partly written.
    bool read_into(std::string_view line, std::size_t readable, Record& record)
    {
        const char* data = line.data();
        if (readable < line.size() + simdjson::SIMDJSON_PADDING) {
            m_padded.assign(line);
            m_padded.resize(line.size() + simdjson::SIMDJSON_PADDING, ' ');
            data = m_padded.data();
        }
        simdjson::dom::object object;
        if (m_parser.parse(data, line.size(), false).get(object) != simdjson::SUCCESS)
            return false;

        unsigned keys = 0;
        m_other_keys.clear();
        for (auto [name, value] : object) {
            std::size_t index = Count;
            for (std::size_t i = 0; i < Count; ++i)
                if (name == m_fields[i].name)
                    index = i;
            if (index == Count) {
                // Nested values may hold keys given twice: the document reader looks.
                if (value.is_object() || value.is_array()
                    || std::find(m_other_keys.begin(), m_other_keys.end(), name) != m_other_keys.end())
                    return false;
                m_other_keys.push_back(name);
                continue;
            }
            // Known keys are tracked by bit: a set of strings would cost
            // allocations on every line.
            const unsigned bit = 1u << index;
            if (keys & bit)
                return false;
            keys |= bit;
            const auto& member = m_fields[index].member;
            if (auto number = std::get_if<std::uint64_t Record::*>(&member)) {
                if (!read_u64(value, record.**number))
                    return false;
            } else {
                std::string_view text;
                if (value.get_string().get(text) != simdjson::SUCCESS)
                    return false;
                (record.*std::get<std::string Record::*>(member)).assign(text);
            }
        }
        return keys == all_keys;
    }

private:
    static constexpr unsigned all_keys = (1u << Count) - 1;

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

    const Fields<Record, Count>& m_fields;
    simdjson::dom::parser m_parser;
    std::vector<std::string_view> m_other_keys;
    std::string m_padded;
};

// One line as a record: every key required, other keys ignored, a key given
// twice refused; errors in the JSON reader's words.
template <class Record, std::size_t Count>
Result<void> read_record_into(std::string_view line, std::size_t readable, FastReader<Record, Count>& fast,
                              const Fields<Record, Count>& fields, Record& record)
{
    if (fast.read_into(line, readable, record))
        return {};
    QUORL_ASSIGN_OR_RETURN(auto document, json_fields::parse_document(line));
    QUORL_ASSIGN_OR_RETURN(auto object, json_fields::ObjectReader::from(document));
    // In the order of the keys, so that the first one missing is the one named.
    for (const auto& field : fields) {
        if (auto number = std::get_if<std::uint64_t Record::*>(&field.member)) {
            QUORL_ASSIGN_OR_RETURN(record.**number, object.u64(field.name));
        } else {
            QUORL_ASSIGN_OR_RETURN(record.*std::get<std::string Record::*>(field.member), object.string(field.name));
        }
    }
    return {};
}

template <class Record, std::size_t Count>
Result<Record> read_record(std::string_view line, std::size_t readable, FastReader<Record, Count>& fast,
                           const Fields<Record, Count>& fields)
{
    Record record;
    QUORL_TRY(read_record_into(line, readable, fast, fields, record));
    return record;
}

// The record as one compact line with its "\n", keys in the fields' order.
template <class Record, std::size_t Count>
Result<std::string> record_line(const Record& record, const Fields<Record, Count>& fields)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    for (const auto& field : fields) {
        if (auto number = std::get_if<std::uint64_t Record::*>(&field.member))
            line[std::string(field.name)] = record.**number;
        else
            line[std::string(field.name)] = record.*std::get<std::string Record::*>(field.member);
    }
    try {
        return line.dump() + "\n";
    } catch (const nlohmann::ordered_json::exception& exception) {
        // Only ill-formed UTF-8 in a string gets here.
        return std::unexpected(json_fields::error_from(exception));
    }
}

// The lines of a text, each ended by "\n" or by the end of the text: at most
// one record each.
inline std::size_t count_lines(std::string_view text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.ends_with('\n') ? 0 : 1);
}

// How a list calls its lines in errors: "invalid manifest JSONL line {}"
// over the reader's error, "invalid manifest entry at line {}" over the
// record's rule's.
struct LineErrors {
    const char* unreadable;
    const char* invalid;
};

// The outcome of one run of lines; line numbers count from the run's start.
struct ParsedLines {
    std::size_t records = 0; // written to the front of the run's slots
    std::size_t lines = 0;
    std::size_t failed_line = 0; // 0: none
    std::optional<Error> failure;
    const char* failure_context = nullptr;

    // The failure, its line counted from the start of a text that had
    // `lines_before` lines before this run.
    Error failure_at(std::size_t lines_before) &&
    {
        return std::move(*failure).context(fmt::format(fmt::runtime(failure_context), lines_before + failed_line));
    }
};

// Reads every line of `text` and hands each record to `take` (as a Record&,
// which it may move from), until the first line that is unreadable or that
// `validate` refuses. Blank lines and blanks around a line, a "\r" before its
// "\n" included, count as lines and give nothing. `text_end` is the end of
// the whole text the run was cut from. One record is read into again and
// again: a line costs no allocation once the strings have grown.
template <class Record, std::size_t Count, class Validate, class Take>
ParsedLines parse_lines_each(std::string_view text, const char* text_end, const Fields<Record, Count>& fields,
                             const Validate& validate, LineErrors errors, const Take& take)
{
    FastReader<Record, Count> fast(fields);
    Record record;
    ParsedLines parsed;
    while (!text.empty()) {
        ++parsed.lines;
        auto end = text.find('\n');
        auto line = trim_blanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;

        auto read = read_record_into(line, static_cast<std::size_t>(text_end - line.data()), fast, fields, record);
        if (!read) {
            parsed.failure = std::move(read).error();
            parsed.failure_context = errors.unreadable;
        } else if (Result<void> valid = validate(record); !valid) {
            parsed.failure = std::move(valid).error();
            parsed.failure_context = errors.invalid;
        }
        if (parsed.failure) {
            parsed.failed_line = parsed.lines;
            return parsed;
        }
        take(record);
        ++parsed.records;
    }
    return parsed;
}

// The same into `slots` (count_lines(text) of them), front first.
template <class Record, std::size_t Count, class Validate>
ParsedLines parse_lines(std::string_view text, const char* text_end, std::span<Record> slots,
                        const Fields<Record, Count>& fields, const Validate& validate, LineErrors errors)
{
    std::size_t next = 0;
    return parse_lines_each(text, text_end, fields, validate, errors,
                            [&](Record& record) { slots[next++] = std::move(record); });
}

} // namespace quorl::jsonl
