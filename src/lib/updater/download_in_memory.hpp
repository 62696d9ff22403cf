#pragma once

// A small object fetched into memory instead of a file of the temporary
// folder, and decoded from there: most of a small file's repair was once the
// file system's work on its download (created, written, read back, removed)
// and on the decoded file (read back to be hashed). The bytes are held to the
// same signed size and digest as a download file's, and the decoder to the
// same output limit; nothing is kept of a failed transfer, so a later attempt
// starts the object again, which costs a small object little.
//
// Thread contract: both functions block; any thread, one call per object at
// a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "quorl/error.hpp"
#include "updater/download.hpp"

namespace quorl {

// Objects up to this size are fetched into memory. The repairs in flight
// (repair_limits.hpp) each hold one at most: 32 transfers hold 8 MiB.
inline constexpr std::uint64_t in_memory_object_limit = 256 * 1024;

// Fetches `target` (of at most in_memory_object_limit bytes; its `file` is
// never touched) from the first of `sources` that gives it whole, and returns
// its bytes once they have the target's size and digest. Never holds more
// than the target's size. A place whose answer fails a check goes last, as
// for fetch_verified; there is no partial to continue or to charge.
// `meter` counts the bytes held while they are held: a failure takes them
// off again, and so must the caller when it drops bytes it was given.
Result<std::vector<std::byte>> fetch_in_memory(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                               const std::atomic<bool>* cancel, TransferMeter& meter);

struct DecodedFile {
    std::uint64_t size = 0;
    // BLAKE3 of the bytes written, 64 lowercase hex digits.
    std::string hash;
    // The object would have produced more than the limit; decoding stopped there.
    bool exceeded_limit = false;
};

// Decodes `object` into `output` (created or truncated, not synced), never
// writing more than `limit` bytes, and hashes the bytes as they are written:
// the file holds exactly the bytes hashed, with no read-back. On an error
// the output may hold part of the file; the caller removes it.
Result<DecodedFile> decode_into_file(std::span<const std::byte> object, const std::filesystem::path& output,
                                     std::uint64_t limit);

} // namespace quorl
