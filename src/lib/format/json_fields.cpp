/*
 * Wraps nlohmann's JSON parser so that bad input comes back as an Error that names the field at
 * fault. parse_document() also refuses NUL bytes and repeated keys; an ObjectReader then reads
 * typed members of one object. Required getters go through require(), while optional ones go
 * through find() and treat null like a missing member. Nested readers carry their dotted path for
 * use in messages.
 */
#include "format/json_fields.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace quorl::json_fields {

namespace {

using nlohmann::json;

// Tells the three kinds of number apart, because type_name() calls them all "number", which would
// not explain why -1 or 1.5 was refused.
std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::number_unsigned:
        return "unsigned integer";
    case json::value_t::number_integer:
        return "signed integer";
    case json::value_t::number_float:
        return "floating-point number";
    default:
        return value.type_name();
    }
}

} // namespace

// nlohmann's texts start with "[json.exception.parse_error.101] "; the
// bracketed tag means nothing to a reader of the message.
Error error_from(const json::exception& exception)
{
    std::string_view text = exception.what();
    if (text.starts_with('[')) {
        // A text without the closing "] " is kept whole.
        if (auto end = text.find("] "); end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    // The view points into the exception's own text, so it is copied before the exception goes
    // away.
    return Error(std::string(text));
}

Result<json> parse_document(std::string_view text)
{
    // nlohmann takes a NUL byte for the end of its input: whatever follows
    // it would be signed but never read, and read otherwise by another reader.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(make_error("invalid JSON: a NUL byte at offset {}", nul));
    // One list of keys per object being read, innermost last. Objects in our
    // documents have a handful of keys, so a linear search is the cheap choice.
    std::vector<std::vector<std::string>> open_objects;
    // Holds the first repeated key only. It is reported after the parse, because the callback can
    // drop values but has no way to return an error.
    std::optional<std::string> duplicate;
    // The parser accepts a repeated key and keeps just one of its values, so the keys are watched
    // here as they are read.
    auto track_keys = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            // A fresh list for each object lets different objects share a key:
            // {"a":{"x":1},"b":{"x":2}} passes, while {"x":1,"x":2} is refused.
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            // Returns to the enclosing object's list, whose remaining keys are still to come.
            open_objects.pop_back();
            break;
        case json::parse_event_t::key: {
            auto& keys = open_objects.back();
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::ranges::find(keys, key) != keys.end()) {
                if (!duplicate)
                    duplicate = key;
            } else {
                keys.push_back(key);
            }
            break;
        }
        default:
            break;
        }
        // Keeps the element; false would drop it from the document.
        return true;
    };

    json document;
    try {
        document = json::parse(text.begin(), text.end(), track_keys);
    } catch (const json::exception& exception) {
        return std::unexpected(error_from(exception));
    }
    // Looked at only after a complete parse, so a syntax error is reported ahead of a repeated
    // key.
    if (duplicate)
        return std::unexpected(make_error("duplicate field `{}`", *duplicate));
    return document;
}

// The reader refers to `value`, which must outlive it. An empty name stands for the document's
// root, where the message has no field to name.
Result<ObjectReader> ObjectReader::from(const json& value, std::string name)
{
    if (!value.is_object()) {
        if (name.empty())
            return std::unexpected(make_error("invalid type: expected object, found {}", describe(value)));
        return std::unexpected(
            make_error("invalid type for `{}`: expected object, found {}", name, describe(value)));
    }
    return ObjectReader(value, std::move(name));
}

// In a reader named "patches", the key "size" gives "patches.size"; at the root the key stands
// alone.
std::string ObjectReader::field_name(std::string_view key) const
{
    if (m_name.empty())
        return std::string(key);
    return fmt::format("{}.{}", m_name, key);
}

// A null pointer means there is no such member; a member that holds JSON null is returned like any
// other. The pointer leads into the document and is good only while that lives.
const json* ObjectReader::find(std::string_view key) const
{
    auto member = m_object->find(key);
    return member == m_object->end() ? nullptr : &*member;
}

// A member holding null passes here and then fails the caller's type test, so it is reported as a
// wrong type, not as missing.
Result<const json*> ObjectReader::require(std::string_view key) const
{
    const json* member = find(key);
    if (!member)
        return std::unexpected(make_error("missing field `{}`", field_name(key)));
    return member;
}

Error ObjectReader::invalid_type(std::string_view key, std::string_view expected, const json& found) const
{
    return make_error("invalid type for `{}`: expected {}, found {}", field_name(key), expected, describe(found));
}

Result<std::string> ObjectReader::string(std::string_view key) const
{
    QUORL_ASSIGN_OR_RETURN(const json* member, require(key));
    if (!member->is_string())
        return std::unexpected(invalid_type(key, "string", *member));
    return member->get<std::string>();
}

Result<std::uint64_t> ObjectReader::u64(std::string_view key) const
{
    QUORL_ASSIGN_OR_RETURN(const json* member, require(key));
    // Non-negative integers up to 2^64-1 are the only numbers nlohmann stores
    // as unsigned; larger ones become floating-point and are refused here.
    if (!member->is_number_unsigned())
        return std::unexpected(invalid_type(key, "unsigned integer", *member));
    return member->get<std::uint64_t>();
}

Result<std::uint32_t> ObjectReader::u32(std::string_view key) const
{
    QUORL_ASSIGN_OR_RETURN(std::uint64_t value, u64(key));
    // Refused rather than cut down: 4294967296 would otherwise turn into 0.
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(
            make_error("invalid value for `{}`: {} does not fit in 32 bits", field_name(key), value));
    return static_cast<std::uint32_t>(value);
}

Result<ObjectReader> ObjectReader::object(std::string_view key) const
{
    QUORL_ASSIGN_OR_RETURN(const json* member, require(key));
    // from() makes the object test, and the dotted name lets errors inside the nested object give
    // their full path.
    return from(*member, field_name(key));
}

// The outer Result fails on a wrong type; the inner optional is empty for a missing or null
// member. An empty string counts as a value.
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const
{
    const json* member = find(key);
    if (!member || member->is_null())
        return std::nullopt;
    if (!member->is_string())
        return std::unexpected(invalid_type(key, "string or null", *member));
    return member->get<std::string>();
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) const
{
    const json* member = find(key);
    if (!member || member->is_null())
        return std::nullopt;
    // Refuses -1 and 1.0 alike, since nlohmann stores them as signed and floating-point.
    if (!member->is_number_unsigned())
        return std::unexpected(invalid_type(key, "unsigned integer or null", *member));
    return member->get<std::uint64_t>();
}

Result<std::optional<ObjectReader>> ObjectReader::optional_object(std::string_view key) const
{
    const json* member = find(key);
    if (!member || member->is_null())
        return std::nullopt;
    // Tested here instead of through from(), so that the message can say null is allowed too.
    if (!member->is_object())
        return std::unexpected(invalid_type(key, "object or null", *member));
    return ObjectReader(*member, field_name(key));
}

// Missing, null and [] all give an empty list, and the caller cannot tell them apart.
Result<std::vector<std::string>> ObjectReader::optional_strings(std::string_view key) const
{
    const json* member = find(key);
    if (!member || member->is_null())
        return std::vector<std::string>();
    if (!member->is_array())
        return std::unexpected(invalid_type(key, "array of strings or null", *member));
    std::vector<std::string> strings;
    for (const auto& element : *member) {
        // One element of another type refuses the whole list; the strings already collected are
        // dropped.
        if (!element.is_string())
            return std::unexpected(invalid_type(key, "array of strings or null", *member));
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

} // namespace quorl::json_fields
