#pragma once

// BLAKE3 of files and of streamed bytes. The only module that touches BLAKE3.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/hex.hpp"
#include "quorl/error.hpp"

namespace quorl::platform {
class File;
}

namespace quorl {

// A BLAKE3 digest as its 32 bytes: what a list of 100,000 files holds per
// file; hex digits are written only where a text needs them.
using Digest = Bytes32;

// Incremental BLAKE3 (unkeyed, 32-byte output).
class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

    void update(std::span<const std::byte> data);
    Digest finalize() const;
    // 64 lowercase hex digits.
    std::string finalize_hex() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// BLAKE3 of bytes held in memory, as 64 lowercase hex digits.
std::string hash_bytes(std::span<const std::byte> bytes);

// BLAKE3 of a whole file through one 1 MiB buffer. Blocks; run it on a worker.
Result<std::string> hash_file(const std::filesystem::path& path);
// The same for a file already open, read from where it stands to its end.
Result<std::string> hash_file(platform::File& file);
// The digest of a file already open, read from where it stands to its end.
Result<Digest> file_digest(platform::File& file);
// Feeds `hasher` with the rest of `file`; the bytes fed.
Result<std::uint64_t> hash_into(Blake3Hasher& hasher, platform::File& file);

} // namespace quorl
