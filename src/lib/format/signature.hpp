#pragma once

// Ed25519 over the exact bytes of "files.txt". The only module that signs or
// verifies with libsodium; the platform layer uses it only to wipe secrets.

#include <array>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/hex.hpp"
#include "quorl/error.hpp"

namespace quorl {

// The build's release public key; none when the build was made without one.
std::optional<Bytes32> release_public_key();
// The key given as 64 hex digits, or the build's when none is given.
Result<Bytes32> verifying_key(const std::string& public_key_hex);

// Verifies the hex signature text over `index_bytes` with `public_key`.
Result<void> verify_signature(std::span<const std::byte> index_bytes, std::string_view signature_text,
                              const Bytes32& public_key);

// The 64-byte signature of `message` by the key of `seed`, as 128 lowercase hex digits.
Result<std::string> sign_bytes(const Bytes32& seed, std::span<const std::byte> message);
// The public key of `seed`.
Bytes32 public_key_of_seed(const Bytes32& seed);
Bytes32 random_seed();

} // namespace quorl
