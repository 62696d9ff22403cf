#pragma once

// Bytes as hex digits and back.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

using Bytes32 = std::array<std::byte, 32>;

// Lowercase digits, two per byte.
std::string to_hex(std::span<const std::byte> bytes);
// Digits of either case; an odd count or any other character is an error.
Result<std::vector<std::byte>> decode_hex(std::string_view text);
// A BLAKE3 digest as this system writes it: exactly 64 lowercase hex digits.
bool is_digest_text(std::string_view text);
// The bytes of a digest written that way; none for any other text, so that
// two texts name one digest only when they are the same text.
std::optional<Bytes32> digest_from_text(std::string_view text);
// The 64 lowercase digits of a digest, with no allocation.
std::array<char, 64> digest_digits(const Bytes32& digest);
// Exactly 32 bytes; blanks around the digits are ignored.
Result<Bytes32> parse_hex_32(std::string_view text);

} // namespace quorl
