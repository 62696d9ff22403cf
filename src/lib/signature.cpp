/*
 * Verifies and creates detached Ed25519 signatures through libsodium, and converts keys and
 * signatures between raw bytes and hex. Text input is trimmed, decoded strictly and checked for
 * length before its bytes are used as a key or signature. Signing and public key derivation both
 * expand a 32-byte seed into a short-lived key pair. Code that calls into libsodium's signing or
 * random functions runs ensure_sodium first, directly or by building a KeyPair.
 */
#include "quorl/signature.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "quorl/build_settings.hpp"
#include "text.hpp"

namespace quorl {

namespace {

// sodium_init picks the fastest implementations and seeds the generator; it
// is safe to call from several threads and cheap after the first call.
void ensure_sodium()
{
    // A local static is initialised once even when threads race here. sodium_init returns 1 when
    // the library was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort(); // No usable random source: nothing here can work.
}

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
    // Plain char may be signed, so a byte such as 0xc3 could be negative without this cast.
    // Control and non-ASCII bytes are then shown as hex: a newline gives 0x0a.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
        return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", byte);
}

// Accepts both letter cases but no separators or prefix. Empty text decodes to zero bytes without
// an error, so callers must check the length themselves.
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
            // If both digits of a pair are bad, the first is reported. Positions count from 0 in
            // the text passed in, which the callers have already trimmed.
            std::size_t bad = high < 0 ? i : i + 1;
            return std::unexpected(
                make_error("invalid hex character {} at position {}", describe_char(text[bad]), bad));
        }
        bytes.push_back(static_cast<std::byte>(high * 16 + low));
    }
    return bytes;
}

const unsigned char* as_uchar(const std::byte* data) { return reinterpret_cast<const unsigned char*>(data); }
unsigned char* as_uchar(std::byte* data) { return reinterpret_cast<unsigned char*>(data); }

// Copying is disabled so that the secret key stays in this one object, whose destructor wipes it.
struct KeyPair {
    Bytes32 public_key {};
    std::array<std::byte, crypto_sign_SECRETKEYBYTES> secret_key {};

    explicit KeyPair(const Bytes32& seed)
    {
        ensure_sodium();
        crypto_sign_seed_keypair(as_uchar(public_key.data()), as_uchar(secret_key.data()),
                                 as_uchar(seed.data()));
    }
    // Unlike a plain memset before the object dies, sodium_memzero is not optimised away.
    ~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
};

// libsodium gets bare pointers to Bytes32 values and would run past them if its sizes differed.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SEEDBYTES == 32);

} // namespace

Result<Bytes32> parse_hex_32(std::string_view text)
{
    QUORL_ASSIGN_OR_RETURN(auto bytes, decode_hex(trim_blanks(text)));
    // Keeps the copy below within the fixed array: exactly 64 hex digits pass.
    if (bytes.size() != 32)
        return std::unexpected(make_error("expected 32-byte hex value, got {} bytes", bytes.size()));
    Bytes32 value;
    std::ranges::copy(bytes, value.begin());
    return value;
}

Bytes32 release_public_key()
{
    // CMake refuses to configure with anything but 64 hex digits.
    static const Bytes32 key = [] {
        auto parsed = parse_hex_32(build_settings::release_public_key_hex);
        if (!parsed)
            std::abort();
        return *parsed;
    }();
    return key;
}

Result<void> verify_signature(std::span<const std::byte> index_bytes, std::string_view signature_text,
                              const Bytes32& public_key)
{
    QUORL_ASSIGN_OR_RETURN(auto signature, decode_hex(trim_blanks(signature_text)));
    // The verify call takes no signature length and reads crypto_sign_BYTES bytes regardless, so a
    // shorter buffer must be refused first.
    if (signature.size() != crypto_sign_BYTES)
        return std::unexpected(make_error("invalid Ed25519 signature length {}", signature.size()));
    ensure_sodium();
    // libsodium also refuses non-canonical S and small-order keys, which no
    // honest signer produces.
    if (crypto_sign_verify_detached(as_uchar(signature.data()), as_uchar(index_bytes.data()),
                                    index_bytes.size(), as_uchar(public_key.data()))
        != 0)
        return std::unexpected(
            make_error("Ed25519 signature mismatch").context("files.txt signature verification failed"));
    return {};
}

Result<void> verify_signature(std::span<const std::byte> index_bytes, std::string_view signature_text)
{
    return verify_signature(index_bytes, signature_text, release_public_key());
}

// Returns lowercase hex, which verify_signature can decode again. The same seed and message give
// the same signature.
Result<std::string> sign_bytes(const Bytes32& seed, std::span<const std::byte> message)
{
    KeyPair keys(seed);
    std::array<std::byte, crypto_sign_BYTES> signature {};
    if (crypto_sign_detached(as_uchar(signature.data()), nullptr, as_uchar(message.data()), message.size(),
                             as_uchar(keys.secret_key.data()))
        != 0)
        return std::unexpected(make_error("Ed25519 signing failed"));
    return to_hex(signature);
}

Bytes32 public_key_of_seed(const Bytes32& seed)
{
    KeyPair keys(seed);
    return keys.public_key;
}

Bytes32 random_seed()
{
    ensure_sodium();
    Bytes32 seed;
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

std::string to_hex(std::span<const std::byte> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::byte byte : bytes) {
        auto value = std::to_integer<unsigned>(byte);
        // The high half goes first, as decode_hex expects: 0xa7 gives digits[10], then digits[7],
        // so "a7".
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0f]);
    }
    return text;
}

} // namespace quorl
