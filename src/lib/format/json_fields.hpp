#pragma once

// Reading JSON documents into records, for the index and manifest readers
// only (the engine's one user of nlohmann-json). Errors are the JSON reader's
// own: they name the field and what was wrong with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorl/error.hpp"

namespace quorl::json_fields {

// Exactly one JSON value filling the whole text (white space around it
// allowed). Unlike nlohmann's default, which keeps the last of two equal
// keys, a key given twice in one object is an error: a signed document must
// not mean two things to two readers.
Result<nlohmann::json> parse_document(std::string_view text);

// An exception of nlohmann-json as an Error, in the library's own words.
Error error_from(const nlohmann::json::exception& exception);

// Typed access to the members of one JSON object. Members not asked for are
// ignored. Holds a reference: the document must outlive the reader.
class ObjectReader {
public:
    // `name` is how the object is called in errors: empty for the document
    // itself, else the dotted path of its key ("manifests").
    static Result<ObjectReader> from(const nlohmann::json& value, std::string name = {});

    Result<std::string> string(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<ObjectReader> object(std::string_view key) const;

    // Absent and null both read as nothing.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    Result<std::optional<ObjectReader>> optional_object(std::string_view key) const;
    // An array whose every element is a string; absent and null read as none.
    Result<std::vector<std::string>> optional_strings(std::string_view key) const;

private:
    ObjectReader(const nlohmann::json& object, std::string name)
        : m_object(&object)
        , m_name(std::move(name))
    {
    }

    std::string field_name(std::string_view key) const;
    // The member, or nullptr when absent.
    const nlohmann::json* find(std::string_view key) const;
    Result<const nlohmann::json*> require(std::string_view key) const;
    Error invalid_type(std::string_view key, std::string_view expected, const nlohmann::json& found) const;

    const nlohmann::json* m_object;
    std::string m_name;
};

} // namespace quorl::json_fields
