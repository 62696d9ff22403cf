#pragma once

// Which files of the game root differ from the release. Looks only at the
// files the entries name; creates, changes and deletes nothing.
//
// Thread contract: called on the thread that drives the run; the progress
// callback and every cache write are used only there. Files are looked at and
// hashed on the runtime's workers, which only read the cache's rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/manifest.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"
#include "updater/hash_cache.hpp"

namespace quorl {

// What the scan learnt of a mismatching file that is there: its size, and
// its BLAKE3 when the scan hashed it or the cache knows it for the file's
// size and time as they are. Whoever repairs the file from a patch needs
// that digest, and reading the file again to learn it would cost as much as
// the scan did.
struct LocalContent {
    std::uint64_t size = 0;
    std::optional<std::string> hash;
};
// By manifest path.
using LocalContents = std::unordered_map<std::string, LocalContent>;

// Mismatches found by metadata first (manifest order), then those found by
// hashing (completion order). At most max(concurrency, 1) hash jobs in flight.
// `seen`, when set, receives what the scan learnt of each mismatching
// regular file that exists.
Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const Manifest& manifest, const ProgressCallback& progress,
                                                   std::size_t concurrency, LocalHashCache& cache,
                                                   LocalContents* seen = nullptr);
// The same for entries held as text; their digests must be 64 lowercase hex digits.
Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const std::vector<ManifestEntry>& entries,
                                                   const ProgressCallback& progress, std::size_t concurrency,
                                                   LocalHashCache& cache, LocalContents* seen = nullptr);

// The events of a scan that finds every entry in sync, for a run that has just
// seen every file match and changed none: a second look at the disk would
// only repeat the first.
void report_all_in_sync(const Manifest& manifest, const ProgressCallback& progress);

} // namespace quorl
