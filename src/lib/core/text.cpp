/*
 * Handles ASCII case, UTF-8 validation and paths from UTF-8, byte by byte. The case helpers pass
 * bytes from 0x80 up unchanged, so multi-byte characters stay intact.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quorl {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string ascii_lowercase(std::string_view text)
{
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    return lowered;
}

bool ascii_iequals(std::string_view left, std::string_view right)
{
    return std::ranges::equal(left, right, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length: 0xC3 is 110xxxxx, so 2. A stray continuation
        // byte, or 0xF8 and above, gives 0.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // Drops the length bits: for three bytes, 0x7f >> 3 is 0x0f, the payload of 1110xxxx.
        std::uint32_t code_point = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code_point = (code_point << 6) | (next & 0x3f);
        }
        // Indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it
        // is refused as overlong.
        constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code_point < smallest[length] || code_point > 0x10ffff
            || (code_point >= 0xd800 && code_point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text)
{
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

} // namespace quorl
