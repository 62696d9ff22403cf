#pragma once

// Text helpers that never look at the locale: ASCII case, blanks, UTF-8.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorl {

// The text without the ASCII blanks (" \t\n\r\f\v") at either end.
inline std::string_view trim_blanks(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Bytes read from a file or the network, seen as the text they hold.
inline std::string_view as_text(std::span<const std::byte> bytes)
{
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}

// ASCII-only case helpers; no other character is touched.
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view left, std::string_view right);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// A path from UTF-8 text, whatever the platform's own encoding.
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace quorl
