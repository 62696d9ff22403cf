#pragma once

// Lines of "<public key> <signature>", 64 and 128 lowercase hex digits: the
// signatures of a key statement (after its first line) and of "files.txt"
// ("files.txt.signatures"). Several keys can sign one document, so that trust
// can move from one key to the next while both are in use.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct KeySignature {
    std::string key;
    std::string signature;
};

// More than this is no honest signer's: a list is never read past it.
inline constexpr std::size_t max_key_signatures = 16;

// Every line must be a signature line; blank lines are skipped.
Result<std::vector<KeySignature>> parse_key_signatures(std::string_view text);
std::string write_key_signatures(std::span<const KeySignature> signatures);

// How many distinct keys of `keys` have a signature among `signatures` that
// verifies over `message`. A signature by any other key is ignored.
std::size_t count_verified_keys(std::span<const std::byte> message, std::span<const KeySignature> signatures,
                                std::span<const std::string> keys);

// 64 lowercase hex digits: how a public key is written in every document.
bool is_public_key_text(std::string_view text);

} // namespace quorl
