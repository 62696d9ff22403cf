/*
 * Converts between bytes and hex digits by a lenient and a strict route. decode_hex, and
 * parse_hex_32 on top of it, take digits of either case and explain what is wrong in an error.
 * digest_from_text takes exactly the form digest_digits writes and answers a bad text with none,
 * so a digest goes to text and back unchanged.
 */
#include "core/hex.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace quorl {

namespace {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of each lowercase hex digit, 0xff for any other byte: a manifest
// of 100,000 entries has 200,000 digests to read.
constexpr std::array<std::uint8_t, 256> lowercase_digit_values = [] {
    std::array<std::uint8_t, 256> values {};
    values.fill(0xff);
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return values;
}();

std::string describe_char(char c)
{
    // Where char is signed, a byte such as 0xe9 is negative; the cast makes it 233, so it is
    // printed as 0xe9.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
        return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", byte);
}

} // namespace

Result<std::vector<std::byte>> decode_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::unexpected(make_error("invalid hex string: odd number of digits"));
    std::vector<std::byte> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            // The first bad digit of the pair is the one reported. Positions count from 0 in the
            // text given here, which for parse_hex_32 is the text after trimming.
            std::size_t bad = high < 0 ? i : i + 1;
            return std::unexpected(
                make_error("invalid hex character {} at position {}", describe_char(text[bad]), bad));
        }
        // "7F" gives 7 * 16 + 15 = 127.
        bytes.push_back(static_cast<std::byte>(high * 16 + low));
    }
    return bytes;
}

Result<Bytes32> parse_hex_32(std::string_view text)
{
    QUORL_ASSIGN_OR_RETURN(auto bytes, decode_hex(trim_blanks(text)));
    // Decoding comes first, so a bad character or an odd count is reported before a wrong length.
    if (bytes.size() != 32)
        return std::unexpected(make_error("expected 32-byte hex value, got {} bytes", bytes.size()));
    Bytes32 value;
    std::ranges::copy(bytes, value.begin());
    return value;
}

bool is_digest_text(std::string_view text) { return digest_from_text(text).has_value(); }

std::optional<Bytes32> digest_from_text(std::string_view text)
{
    // This also keeps the reads below in range: the last index is 2 * 31 + 1 = 63.
    if (text.size() != 64)
        return std::nullopt;
    Bytes32 digest;
    // Gathers the bits of all looked-up values, so that one test after the loop replaces a branch
    // per digit. An "A" looks up as 0xff and leaves high bits in `bad`; "f" gives 0x0f and leaves
    // none.
    unsigned bad = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        unsigned high = lowercase_digit_values[static_cast<unsigned char>(text[2 * i])];
        unsigned low = lowercase_digit_values[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= high | low;
        digest[i] = static_cast<std::byte>((high << 4) | (low & 0x0f));
    }
    // A digit is below 16; the mark of any other byte has its high bits set.
    if (bad & 0xf0)
        return std::nullopt;
    return digest;
}

std::array<char, 64> digest_digits(const Bytes32& digest)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::array<char, 64> text;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        auto value = std::to_integer<unsigned>(digest[i]);
        // The high half goes first: 0xa3 gives digits[10], "a", then digits[3], "3".
        text[2 * i] = digits[value >> 4];
        text[2 * i + 1] = digits[value & 0x0f];
    }
    return text;
}

std::string to_hex(std::span<const std::byte> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::byte byte : bytes) {
        auto value = std::to_integer<unsigned>(byte);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0f]);
    }
    return text;
}

} // namespace quorl
