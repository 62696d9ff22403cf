/*
 * Signs bytes with Ed25519 and checks such signatures through libsodium, with keys and signatures
 * passing as hex text at the edges. A verifier first picks its key, a given one or the build's,
 * then checks the signature over the exact bytes. Signing starts from a 32-byte seed, which is
 * expanded into a key pair for the length of one call. The paths into libsodium first go through
 * one shared initialisation.
 */
#include "format/signature.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "quorl/build_settings.hpp"

namespace quorl {

namespace {

// sodium_init picks the fastest implementations and seeds the generator; it
// is safe to call from several threads and cheap after the first call.
void ensure_sodium()
{
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so both
    // good answers pass. The static runs it once, even with several threads arriving together.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort(); // No usable random source: nothing here can work.
}

const unsigned char* as_uchar(const std::byte* data) { return reinterpret_cast<const unsigned char*>(data); }
unsigned char* as_uchar(std::byte* data) { return reinterpret_cast<unsigned char*>(data); }

// The secret half lives only as long as the object, and the destructor wipes it on every return
// path. Copying is deleted because a copy would be a second secret in memory.
struct KeyPair {
    Bytes32 public_key {};
    std::array<std::byte, crypto_sign_SECRETKEYBYTES> secret_key {};

    explicit KeyPair(const Bytes32& seed)
    {
        ensure_sodium();
        crypto_sign_seed_keypair(as_uchar(public_key.data()), as_uchar(secret_key.data()),
                                 as_uchar(seed.data()));
    }
    ~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
};

// The keys go to libsodium as bare pointers, so the compiler cannot check that Bytes32 has the
// length it reads and writes.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SEEDBYTES == 32);

} // namespace

std::optional<Bytes32> release_public_key()
{
    // CMake refuses to configure with anything but 64 hex digits or nothing.
    static const std::optional<Bytes32> key = []() -> std::optional<Bytes32> {
        if (std::string_view(build_settings::release_public_key_hex).empty())
            return std::nullopt;
        auto parsed = parse_hex_32(build_settings::release_public_key_hex);
        if (!parsed)
            std::abort();
        return *parsed;
    }();
    return key;
}

// A given key takes the place of the built-in one. If its text is malformed the call fails; it
// does not fall back to the build's key.
Result<Bytes32> verifying_key(const std::string& public_key_hex)
{
    if (!public_key_hex.empty())
        return parse_hex_32(public_key_hex);
    if (auto built_in = release_public_key())
        return *built_in;
    return std::unexpected(make_error("no release public key: this build has none built in, and none was given"));
}

Result<void> verify_signature(std::span<const std::byte> index_bytes, std::string_view signature_text,
                              const Bytes32& public_key)
{
    QUORL_ASSIGN_OR_RETURN(auto signature, decode_hex(trim_blanks(signature_text)));
    // libsodium reads 64 bytes from the pointer without knowing the vector's length, so a shorter
    // signature has to stop here. 128 hex digits decode to the 64 needed.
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

Result<std::string> sign_bytes(const Bytes32& seed, std::span<const std::byte> message)
{
    KeyPair keys(seed);
    std::array<std::byte, crypto_sign_BYTES> signature {};
    // The length output is null because a detached signature has a fixed size, crypto_sign_BYTES.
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

} // namespace quorl
