#pragma once

// zstd patches: one standard frame compressed with the earlier content as its
// prefix (ZSTD_CCtx_refPrefix), long-distance matching on and a window that
// covers the file, so that only what changed costs bytes. Neither side holds
// a file on the heap: both map what they read, and applying decodes in one
// shot into the mapped output, so zstd keeps no window of its own.

#include <cstdint>
#include <filesystem>
#include <span>

#include "format/object_codec.hpp"
#include "quorl/error.hpp"
#include "quorl/platform.hpp"

namespace quorl {

// zstd's largest window on 64-bit machines: neither the earlier nor the new
// content of a patch may be longer.
inline constexpr std::uint64_t max_patch_content_bytes = std::uint64_t { 1 } << 31;

// Writes the patch from `base` to `target` into `patch` (created or
// truncated), deterministically: the same inputs always give the same bytes.
// Returns the patch's length and BLAKE3. Blocks; run it on a worker.
Result<EncodedObject> encode_patch_file(const std::filesystem::path& base, const std::filesystem::path& target,
                                        const std::filesystem::path& patch);

// Applies `patch` to `base`, filling `output` exactly: a patch that would
// give more or fewer bytes, or that is not one whole zstd frame, fails. Never
// writes past `output`. A patch applied to another base than its own often
// fails, but one of the same length may give other bytes without an error
// (the frame carries no checksum): the caller checks the result's BLAKE3.
Result<void> apply_patch(std::span<const std::byte> base, std::span<const std::byte> patch,
                         std::span<std::byte> output);

// The files of applying a patch, mapped: `base` and `patch` read-only (a
// base longer than a patch can cover is refused), `output` created with
// exactly `output_size` bytes. A failure here is one of this machine's files,
// never of the patch; on failure no output is left.
struct PatchFiles {
    platform::MappedFile base;
    platform::MappedFile patch;
    platform::MappedFile output;
};
Result<PatchFiles> map_patch_files(const std::filesystem::path& base, const std::filesystem::path& patch,
                                   const std::filesystem::path& output, std::uint64_t output_size);

// apply_patch on files: `base` and `patch` mapped read-only, `output` created
// with exactly `output_size` bytes and mapped. Not synced: the caller that
// installs it syncs it as it renames it (move_replace). On failure `output`
// is removed. Blocks; run it on a worker.
Result<void> apply_patch_file(const std::filesystem::path& base, const std::filesystem::path& patch,
                              const std::filesystem::path& output, std::uint64_t output_size);

} // namespace quorl
