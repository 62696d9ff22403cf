#pragma once

// Which files of the game root differ from the release. Looks only at the
// files the entries name; creates, changes and deletes nothing.
//
// Thread contract: called on the thread that drives the run; the cache and the
// progress callback are used only there. Hash jobs run on the runtime.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "format/manifest.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"
#include "updater/hash_cache.hpp"

namespace quorl {

// Mismatches found by metadata first (manifest order), then those found by
// hashing (completion order). At most max(concurrency, 1) hash jobs in flight.
Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const std::vector<ManifestEntry>& entries,
                                                   const ProgressCallback& progress, std::size_t concurrency,
                                                   LocalHashCache& cache);

} // namespace quorl
