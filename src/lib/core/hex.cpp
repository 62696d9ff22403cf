#include "core/hex.hpp"

#include <algorithm>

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

std::string describe_char(char c)
{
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
            std::size_t bad = high < 0 ? i : i + 1;
            return std::unexpected(
                make_error("invalid hex character {} at position {}", describe_char(text[bad]), bad));
        }
        bytes.push_back(static_cast<std::byte>(high * 16 + low));
    }
    return bytes;
}

Result<Bytes32> parse_hex_32(std::string_view text)
{
    QUORL_ASSIGN_OR_RETURN(auto bytes, decode_hex(trim_blanks(text)));
    if (bytes.size() != 32)
        return std::unexpected(make_error("expected 32-byte hex value, got {} bytes", bytes.size()));
    Bytes32 value;
    std::ranges::copy(bytes, value.begin());
    return value;
}

bool is_digest_text(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
