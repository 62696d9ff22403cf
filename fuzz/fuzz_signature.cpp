// The signature text of "files.txt.sig" and the hex digits beneath it. An
// input holding a NUL byte is a message (before it) and a signature text
// (after it); any other input is a signature text for the one signed message.
// With no forgery within a fuzzer's reach, the outcome is known exactly: a
// signature verifies if and only if its trimmed text spells, in either case,
// the one signature of that message.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/hex.hpp"
#include "format/signature.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// RFC 8032's second test vector; its public key is the one test builds carry.
constexpr std::string_view test_seed_hex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// The index of tests/data/signed_index, byte for byte.
constexpr std::string_view signed_message = R"({
  "schema": 1,
  "server": "Quorl",
  "build_id": "20250131-235959",
  "base_url": "",
  "hash": "blake3",
  "compression": "zstd",
  "manifests": {
    "system": "files_system.txt",
    "client": "files_client.txt"
  },
  "launcher": null
})";

Bytes32 public_key {};
std::vector<std::byte> signature_bytes;

// Hex digits as a table, not as the engine's comparisons.
std::optional<std::vector<std::byte>> model_decode_hex(std::string_view text)
{
    static const auto values = [] {
        std::array<int, 256> table {};
        table.fill(-1);
        constexpr std::string_view lower = "0123456789abcdef";
        constexpr std::string_view upper = "0123456789ABCDEF";
        for (int i = 0; i < 16; ++i) {
            table[static_cast<unsigned char>(lower[i])] = i;
            table[static_cast<unsigned char>(upper[i])] = i;
        }
        return table;
    }();
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = values[static_cast<unsigned char>(text[i])];
        int low = values[static_cast<unsigned char>(text[i + 1])];
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::byte>(high << 4 | low));
    }
    return bytes;
}

std::string lowercase(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

void check_hex(std::string_view text)
{
    auto decoded = decode_hex(text);
    auto expected = model_decode_hex(text);
    require(decoded.has_value() == expected.has_value(), "decode_hex takes exactly the even runs of hex digits");
    if (decoded) {
        require(*decoded == *expected, "decode_hex reads each pair of digits");
        require(to_hex(*decoded) == lowercase(text), "to_hex gives the digits back in lowercase");
    } else {
        require(!decoded.error().message().empty(), "a refusal says why");
    }

    auto parsed = parse_hex_32(text);
    auto expected_32 = model_decode_hex(fuzz::model_trim(text));
    const bool is_32 = expected_32 && expected_32->size() == 32;
    require(parsed.has_value() == is_32, "parse_hex_32 takes 32 bytes of digits between blanks");
    if (parsed)
        require(std::equal(parsed->begin(), parsed->end(), expected_32->begin()), "parse_hex_32 reads the digits");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto seed = parse_hex_32(test_seed_hex);
    require(seed.has_value(), "the test seed reads");
    public_key = public_key_of_seed(*seed);
    auto signature_text = sign_bytes(*seed, fuzz::as_bytes(signed_message));
    require(signature_text.has_value(), "the test message can be signed");
    signature_bytes = *decode_hex(*signature_text);
    // Otherwise every "refused" below would hold for the wrong reason.
    require(verify_signature(fuzz::as_bytes(signed_message), *signature_text, public_key).has_value(),
            "the test signature verifies");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = fuzz::as_text(data, size);
    check_hex(input);

    std::string_view message = signed_message;
    std::string_view signature_text = input;
    if (auto separator = input.find('\0'); separator != std::string_view::npos) {
        message = input.substr(0, separator);
        signature_text = input.substr(separator + 1);
    }
    auto verified = verify_signature(fuzz::as_bytes(message), signature_text, public_key);
    auto spelled = model_decode_hex(fuzz::model_trim(signature_text));
    const bool genuine = message == signed_message && spelled && *spelled == signature_bytes;
    require(verified.has_value() == genuine, "a signature verifies if and only if it is the genuine one");
    if (!verified)
        require(!verified.error().chain().empty(), "a refusal says why");
    return 0;
}
