// Lines of "<key> <signature>" ("files.txt.signatures" and the tail of a key
// statement) and the count of keys that signed. An input holding a NUL byte
// is a message (before it) and a signature list (after it); any other input
// is a signature list for the one message the checked-in lists sign, by the
// keys of RFC 8032's first two test seeds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "format/key_signatures.hpp"
#include "format/signature.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// Each input is split into a message and a signature list, and the list is read by the engine and
// by a plain second parser that must agree with it. An accepted list is written, read back and
// written again, then the engine's count of verified keys is compared with one worked out here
// from each line's own verdict. LLVMFuzzerInitialize has to run before the first input, as
// libFuzzer does, because it fills the two key strings that the count asks for.
constexpr std::string_view anchor_seed_hex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view other_seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view signed_message = "quorl key signatures fuzz message\n";

std::string anchor_key;
std::string other_key;

// Uppercase is refused, so a key has a single spelling and comparing strings is enough to compare
// keys.
bool is_lower_hex(std::string_view text, std::size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The format as its comment states it, read without the engine's loop.
std::optional<std::vector<KeySignature>> model_parse(std::string_view text)
{
    std::vector<KeySignature> signatures;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline ends at the end of the text; start then moves one past the
        // size, which stops the loop.
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        // One carriage return is dropped before the empty test, so a blank line with a CRLF ending
        // is skipped like any other.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // A line is exactly 193 characters: 64 for the key, a space, 128 for the signature. The
        // size is tested first, which keeps line[64] and the substrings in range.
        if (line.size() != 64 + 1 + 128 || line[64] != ' ' || !is_lower_hex(line.substr(0, 64), 64)
            || !is_lower_hex(line.substr(65), 128))
            return std::nullopt;
        // Reached only by a well-formed line, so blank lines do not use up the limit. One
        // signature too many refuses the whole list instead of cutting it short.
        if (signatures.size() == max_key_signatures)
            return std::nullopt;
        signatures.push_back({ std::string(line.substr(0, 64)), std::string(line.substr(65)) });
    }
    return signatures;
}

bool same_signatures(const std::vector<KeySignature>& left, const std::vector<KeySignature>& right)
{
    return std::ranges::equal(left, right, [](const KeySignature& a, const KeySignature& b) {
        return a.key == b.key && a.signature == b.signature;
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto anchor_seed = parse_hex_32(anchor_seed_hex);
    auto other_seed = parse_hex_32(other_seed_hex);
    require(anchor_seed && other_seed, "the test seeds read");
    anchor_key = to_hex(public_key_of_seed(*anchor_seed));
    other_key = to_hex(public_key_of_seed(*other_seed));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = fuzz::as_text(data, size);
    std::string_view message = signed_message;
    std::string_view text = input;
    // Only the first NUL separates. A later one stays in the list and makes its line malformed.
    if (auto separator = input.find('\0'); separator != std::string_view::npos) {
        message = input.substr(0, separator);
        text = input.substr(separator + 1);
    }

    // Checked before the list is parsed, because 64 digits alone are a valid key but a refused
    // list, and would not get past the return below.
    require(is_public_key_text(text) == is_lower_hex(text, 64), "a public key is 64 lowercase hex digits");

    auto parsed = parse_key_signatures(text);
    auto expected = model_parse(text);
    require(parsed.has_value() == expected.has_value(), "a list reads if and only if every line is a signature line");
    if (!parsed) {
        require(!parsed.error().chain().empty(), "a refusal says why");
        return 0;
    }
    require(same_signatures(*parsed, *expected), "each line reads as its key and signature");

    // Blank lines and carriage returns are not kept in the parsed entries, so the written text is
    // compared with a second writing, not with the input.
    const auto written = write_key_signatures(*parsed);
    auto reread = parse_key_signatures(written);
    require(reread.has_value(), "a written list reads back");
    require(same_signatures(*parsed, *reread), "a written list reads back unchanged");
    require(write_key_signatures(*reread) == written, "writing a list is stable");

    // A key named twice still counts once; a key that is not asked for never counts.
    std::vector<std::string> keys { anchor_key, other_key, anchor_key };
    // Asking for a key taken from the list lets a signature by some other key count as well. It
    // may repeat a key already asked for, which must not change the count.
    if (!parsed->empty())
        keys.push_back(parsed->front().key);
    std::vector<bool> verifies;
    for (const auto& signature : *parsed) {
        auto key = parse_hex_32(signature.key);
        verifies.push_back(key && verify_signature(fuzz::as_bytes(message), signature.signature, *key).has_value());
    }
    std::size_t model_count = 0;
    for (auto key = keys.begin(); key != keys.end(); ++key) {
        // The search covers only the keys before this one, so finding nothing returns key itself.
        // In { anchor, other, anchor } the third is skipped: a message signed by both counts 2,
        // not 3.
        if (std::find(keys.begin(), key, *key) != key)
            continue;
        for (std::size_t i = 0; i < parsed->size(); ++i) {
            // verifies runs parallel to the parsed list, so index i means the same line in both.
            // The break keeps a key with two good signatures from counting twice.
            if (verifies[i] && (*parsed)[i].key == *key) {
                ++model_count;
                break;
            }
        }
    }
    require(count_verified_keys(fuzz::as_bytes(message), *parsed, keys) == model_count,
            "the count is of distinct asked-for keys with a signature that verifies");
    require(count_verified_keys(fuzz::as_bytes(message), *parsed, {}) == 0, "no key asked for, none counted");
    return 0;
}
