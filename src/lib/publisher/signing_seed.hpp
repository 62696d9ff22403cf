#pragma once

// An Ed25519 seed held for one use: read from the environment or from a seed
// file, used to sign, and wiped when it goes out of scope, so that no copy
// outlives the signatures it was needed for. Never printed or written.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/hex.hpp"
#include "quorl/error.hpp"

namespace quorl {

class SigningSeed {
public:
    // 64 hex digits in `variable`; unset or empty is an error.
    static Result<SigningSeed> from_environment(const char* variable);
    // None when `variable` is unset or empty.
    static Result<std::optional<SigningSeed>> from_environment_if_set(const char* variable);
    // A file as create_seed_file writes it: 64 hex digits, blanks around them
    // allowed. Read as a regular file only, and no further than a seed file
    // can be long.
    static Result<SigningSeed> from_file(const std::filesystem::path& file);

    SigningSeed(const SigningSeed&) = delete;
    SigningSeed& operator=(const SigningSeed&) = delete;
    SigningSeed(SigningSeed&& other) noexcept;
    SigningSeed& operator=(SigningSeed&&) = delete;
    ~SigningSeed();

    // 128 lowercase hex digits.
    Result<std::string> sign(std::span<const std::byte> message) const;
    // 64 lowercase hex digits.
    std::string public_key_hex() const;

private:
    explicit SigningSeed(Bytes32& seed);
    Bytes32 m_seed {};
};

} // namespace quorl
