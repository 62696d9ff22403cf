/*
 * Turns text lines into key and signature pairs and back, and counts how many listed keys really
 * signed a message. Parsing checks only the shape of each line; the cryptographic check happens
 * later, in count_verified_keys, so a parsed list proves nothing by itself.
 */
#include "format/key_signatures.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "format/signature.hpp"

namespace quorl {

namespace {

bool is_lower_hex(std::string_view text, std::size_t digits)
{
    return text.size() == digits
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

bool is_public_key_text(std::string_view text) { return is_lower_hex(text, 64); }

Result<std::vector<KeySignature>> parse_key_signatures(std::string_view text)
{
    std::vector<KeySignature> signatures;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const auto space = line.find(' ');
        const auto key = line.substr(0, space);
        // Without a space the whole line becomes the key and the signature stays empty, so the
        // length check refuses it. A second space or trailing text makes the signature longer than
        // 128 and fails too.
        const auto signature = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (!is_public_key_text(key) || !is_lower_hex(signature, 128))
            return std::unexpected(make_error(
                "signature line {}: expected a public key (64 hex digits), a space and a signature (128)",
                line_number));
        // Checked before adding: the 16th signature is kept, and a 17th well-formed line fails the
        // whole list.
        if (signatures.size() == max_key_signatures)
            return std::unexpected(make_error("more than {} signatures", max_key_signatures));
        signatures.push_back({ std::string(key), std::string(signature) });
    }
    return signatures;
}

std::string write_key_signatures(std::span<const KeySignature> signatures)
{
    std::string text;
    for (const auto& signature : signatures)
        text += fmt::format("{} {}\n", signature.key, signature.signature);
    return text;
}

std::size_t count_verified_keys(std::span<const std::byte> message, std::span<const KeySignature> signatures,
                                std::span<const std::string> keys)
{
    // Views into `signatures`, holding only keys that verified. A second good signature by one key
    // adds nothing, while a bad one does not stop a later good one by the same key from counting.
    std::vector<std::string_view> verified;
    for (const auto& signature : signatures) {
        if (std::ranges::find(keys, signature.key) == keys.end() 
            || std::ranges::find(verified, signature.key) != verified.end())
            continue;
        auto key = parse_hex_32(signature.key);
        if (key && verify_signature(message, signature.signature, *key))
            verified.push_back(signature.key);
    }
    return verified.size();
}

} // namespace quorl
