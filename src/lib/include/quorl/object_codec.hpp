#pragma once

// zstd objects: one standard frame per file, no dictionary. The only module
// that touches zstd.

#include <cstdint>
#include <filesystem>

#include "quorl/error.hpp"

namespace quorl {

struct DecodeOutcome {
    std::uint64_t decoded_size = 0;
    // The object would have produced more than the limit; decoding stopped there.
    bool exceeded_limit = false;
};

// Streams `object` into `output` (created or truncated), never writing more
// than `limit` bytes. Blocks; run it on a worker.
Result<DecodeOutcome> decode_object_file(const std::filesystem::path& object,
                                         const std::filesystem::path& output, std::uint64_t limit);

} // namespace quorl
