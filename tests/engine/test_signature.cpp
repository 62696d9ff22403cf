/*
 * Tests Ed25519 signing and verification, and the hex text that carries keys and signatures.
 * Published vectors come first, then signatures made by the openssl command, then altered bytes,
 * malformed text and files on disk, so agreement with outside implementations is checked as well
 * as self-consistency. Small helpers turn hex and strings into the byte views and 32-byte keys
 * that the calls under test take. Failures are compared by their exact error text, which separates
 * a signature that does not match from one that cannot be read.
 */
#include "format/signature.hpp"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorl/build_settings.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

// Returns a view, not a copy, so the text must outlive its use. A temporary passed straight into a
// call is fine, because it lives until the end of the full expression.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Decodes two digits at a time, so "af82" gives the bytes 0xaf and 0x82 and "" gives an empty
// message. A lone last digit is silently ignored, and std::stoi throws if a pair does not start
// with a hex digit, so this is for well-formed constants only.
std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Parses a key that is expected to be valid. A bad one is recorded as a test failure with its
// text, but the helper still returns a value so that the caller can go on; EXPECT is used because
// ASSERT cannot return from a non-void function.
Bytes32 key_of(std::string_view hex)
{
    auto key = parse_hex_32(hex);
    EXPECT_TRUE(key.has_value()) << hex;
    return key.value_or(Bytes32 {});
}

std::string uppercase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every field after the name is hex text: 64 digits for the seed and the public key, 128 for the
// signature. The message may be empty.
struct Rfc8032Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Vector rfc8032_vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signature, Rfc8032VectorsVerifyAndSignAlike)
{
    for (const auto& vector : rfc8032_vectors) {
        SCOPED_TRACE(vector.name);
        auto seed = key_of(vector.seed);
        auto public_key = key_of(vector.public_key);
        auto message = from_hex(vector.message);

        // Derives the public key from the seed, which ties the two halves of the vector together
        // before either is used alone.
        EXPECT_EQ(to_hex(public_key_of_seed(seed)), vector.public_key);
        auto verified = verify_signature(bytes_of(message), vector.signature, public_key);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(verified.has_value()) << verified.error().chain();
        // Ed25519 signatures are deterministic, so our signer must give the RFC's bytes.
        auto signature = sign_bytes(seed, bytes_of(message));
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(*signature, vector.signature);
    }
}

// Uses a well-formed signature and a valid key that do not belong together, so the failure can
// only come from the Ed25519 check. The expected chain shows the outer message and its cause
// joined by a colon.
TEST(Signature, SignatureByAnotherKeyIsAMismatch)
{
    const auto& first = rfc8032_vectors[1];
    const auto& other = rfc8032_vectors[2];
    auto result = verify_signature(bytes_of(from_hex(first.message)), first.signature, key_of(other.public_key));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "files.txt signature verification failed: Ed25519 signature mismatch");
}

TEST(Signature, BuiltInKeyIsTheConfiguredOne)
{
    // Test builds are configured with a key (cmake/test-settings.cmake); a
    // build without one has none at all, never a default.
    auto built_in = release_public_key();
    ASSERT_TRUE(built_in.has_value());
    EXPECT_EQ(to_hex(*built_in), to_hex(key_of(build_settings::release_public_key_hex)));
}

TEST(Signature, AcceptsSignaturesMadeByOpenssl)
{
    test::TempDir dir;
    auto key = (dir / "release.pem").string();
    auto message = dir / "files.txt";
    // Holds a two-byte UTF-8 character and no final newline, so a signer or reader that changed
    // the encoding or line ends would produce a mismatch.
    test::write_file(message, "{\n  \"schema\": 1,\n  \"server\": \"Quorl \xc3\xa9\"\n}");
    test::run_command("openssl genpkey -algorithm ed25519 -out '" + key + "'");

    // DER SubjectPublicKeyInfo and PKCS#8 both end with the raw 32-byte key.
    auto public_der = test::run_command("openssl pkey -in '" + key + "' -pubout -outform DER");
    auto private_der = test::run_command("openssl pkey -in '" + key + "' -outform DER");
    // Guards the subtractions below: with fewer than 32 bytes, size() - 32 would wrap around and
    // the copy would read outside the buffer.
    ASSERT_GE(public_der.size(), 32u);
    ASSERT_GE(private_der.size(), 32u);
    Bytes32 public_key;
    Bytes32 seed;
    std::memcpy(public_key.data(), public_der.data() + public_der.size() - 32, 32);
    std::memcpy(seed.data(), private_der.data() + private_der.size() - 32, 32);

    // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin. The output is
    // 64 raw bytes, converted to hex below because verify_signature takes text.
    auto signature = test::run_command("openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '"
                                       + message.string() + "'");
    ASSERT_EQ(signature.size(), 64u);
    auto signature_hex = to_hex(bytes_of(signature));
    auto content = test::read_file(message);

    auto verified = verify_signature(bytes_of(content), signature_hex, public_key);
    EXPECT_TRUE(verified.has_value()) << verified.error().chain();
    EXPECT_EQ(public_key_of_seed(seed), public_key);
    // A failed signing becomes an empty string here, which cannot equal the 128-digit signature,
    // so it shows up as an ordinary mismatch.
    EXPECT_EQ(sign_bytes(seed, bytes_of(content)).value_or(""), signature_hex);
}

TEST(Signature, AnyChangeToTheSignedBytesFails)
{
    const std::string index = "{\n  \"schema\": 1,\n  \"hash\": \"blake3\",\n  \"launcher\": null\n}";
    auto seed = key_of(rfc8032_vectors[0].seed);
    auto public_key = public_key_of_seed(seed);
    auto signature = sign_bytes(seed, bytes_of(index));
    ASSERT_TRUE(signature.has_value());
    // Confirms that the untouched bytes verify first; otherwise the failures below would prove
    // nothing about the alterations.
    ASSERT_TRUE(verify_signature(bytes_of(index), *signature, public_key).has_value());

    std::vector<std::pair<std::string, std::string>> altered = {
        {"trailing newline", index + "\n"},
        {"CRLF line ends", [&] {
             std::string crlf;
             for (char c : index)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }()},
        {"last byte dropped", index.substr(0, index.size() - 1)},
        {"empty", ""},
    };
    for (std::size_t i = 0; i < index.size(); ++i) {
        auto flipped = index;
        // Changes only the lowest bit, keeping the length the same: '1' (0x31) becomes '0' (0x30).
        // One case is added for each byte of the index.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        altered.emplace_back("bit flipped in byte " + std::to_string(i), flipped);
    }
    for (const auto& [reason, bytes] : altered) {
        SCOPED_TRACE(reason);
        auto result = verify_signature(bytes_of(bytes), *signature, public_key);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "files.txt signature verification failed");
        // The outer message names the file, and the cause tells why. The null check must stop the
        // test before cause() is dereferenced on the next line.
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->message(), "Ed25519 signature mismatch");
    }
}

TEST(Signature, SignatureTextForms)
{
    const auto& vector = rfc8032_vectors[2];
    auto message = from_hex(vector.message);
    auto public_key = key_of(vector.public_key);
    const std::string hex = vector.signature;

    struct Case {
        const char* reason;
        std::string text;
        const char* error_chain; // nullptr: accepted
    };
    // Blanks at the ends are accepted, but inside they count as characters: 128 digits and one
    // blank make 129, so the odd count is reported before the blank itself. The control character
    // replaces the last digit, which keeps the count at 128 and lets the check reach position 127,
    // counted from 0.
    const Case cases[] = {
        {"as written", hex, nullptr},
        {"trailing newline", hex + "\n", nullptr},
        {"trailing CRLF", hex + "\r\n", nullptr},
        {"leading blanks and tab", "  \t" + hex, nullptr},
        {"upper-case digits", uppercase(hex), nullptr},
        {"127 digits", hex.substr(0, 127), "invalid hex string: odd number of digits"},
        {"126 digits", hex.substr(0, 126), "invalid Ed25519 signature length 63"},
        {"130 digits", hex + "00", "invalid Ed25519 signature length 65"},
        {"empty", "", "invalid Ed25519 signature length 0"},
        {"blank inside", hex.substr(0, 64) + " " + hex.substr(64),
         "invalid hex string: odd number of digits"},
        {"non-hex letter", "g" + hex.substr(1), "invalid hex character 'g' at position 0"},
        {"control character", hex.substr(0, 127) + "\x01", "invalid hex character 0x01 at position 127"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto result = verify_signature(bytes_of(message), test_case.text, public_key);
        if (!test_case.error_chain) {
            EXPECT_TRUE(result.has_value()) << result.error().chain();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // Malformed text is not a failed verification: no wrapping.
        EXPECT_EQ(result.error().chain(), test_case.error_chain);
    }
}

TEST(Signature, ParseHex32)
{
    const std::string hex = rfc8032_vectors[0].public_key;
    struct Case {
        const char* reason;
        std::string text;
        const char* error_chain; // nullptr: gives the key of `hex`
    };
    // "0x" replaces two digits, so the length stays at 64 and the error is about the 'x' and not
    // the size. Three blanks trim to nothing, which is reported as 0 bytes and not as a parse
    // error.
    const Case cases[] = {
        {"lower case", hex, nullptr},
        {"upper case with blanks around", " \n" + uppercase(hex) + "\r\n", nullptr},
        {"31 bytes", hex.substr(0, 62), "expected 32-byte hex value, got 31 bytes"},
        {"33 bytes", hex + "ab", "expected 32-byte hex value, got 33 bytes"},
        {"blank", "   ", "expected 32-byte hex value, got 0 bytes"},
        {"odd digit count", hex.substr(0, 63), "invalid hex string: odd number of digits"},
        {"prefix 0x", "0x" + hex.substr(2), "invalid hex character 'x' at position 1"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto result = parse_hex_32(test_case.text);
        if (!test_case.error_chain) {
            ASSERT_TRUE(result.has_value()) << result.error().chain();
            // Compares with the lower-case original even for the upper-case input, since to_hex
            // writes lower-case digits.
            EXPECT_EQ(to_hex(*result), hex);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), test_case.error_chain);
    }
}

TEST(Signature, RandomSeedsDifferAndSignVerifiably)
{
    auto first = random_seed();
    auto second = random_seed();
    EXPECT_NE(first, second);
    auto signature = sign_bytes(first, bytes_of("files.txt"));
    ASSERT_TRUE(signature.has_value());
    // 64 signature bytes at two hex digits each.
    EXPECT_EQ(signature->size(), 128u);
    EXPECT_TRUE(verify_signature(bytes_of("files.txt"), *signature, public_key_of_seed(first)).has_value());
    EXPECT_FALSE(verify_signature(bytes_of("files.txt"), *signature, public_key_of_seed(second)).has_value());
}

// Releases as a player's launcher would receive them, signed with the key of
// RFC 8032 test 2: the genuine one, then tampered ones.
TEST(Signature, SignedIndexOnDiskVerifies)
{
    auto folder = std::filesystem::path(QUORL_TEST_DATA_DIR) / "signed_index";
    auto index = test::read_file(folder / "files.txt");
    auto result = verify_signature(bytes_of(index), test::read_file(folder / "files.txt.sig"),
                                   key_of(rfc8032_vectors[1].public_key));
    EXPECT_TRUE(result.has_value()) << result.error().chain();
}

// Each subfolder is one case, holding an index, its signature and the exact error chain expected.
// A new case needs only a new folder with those three files.
TEST(Signature, TamperedIndexesOnDiskFail)
{
    auto public_key = key_of(rfc8032_vectors[1].public_key);
    auto folder = std::filesystem::path(QUORL_TEST_DATA_DIR) / "bad_indexes";
    // Without this flag, a folder with no cases in it would let the test pass having checked
    // nothing.
    bool any = false;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (!item.is_directory())
            continue;
        any = true;
        SCOPED_TRACE(item.path().filename().string());
        auto index = test::read_file(item.path() / "files.txt");
        auto signature = test::read_file(item.path() / "files.txt.sig");
        auto expected = test::read_file(item.path() / "expected_error.txt");
        // Text files usually end in a newline, which the error chain does not have. Only newlines
        // at the end are removed; the rest must match exactly.
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        auto result = verify_signature(bytes_of(index), signature, public_key);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), expected);
    }
    EXPECT_TRUE(any) << "no cases under " << folder;
}

} // namespace
} // namespace quorl
