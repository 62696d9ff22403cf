#pragma once

// The steps of run_versioner that are long enough to live apart: making the
// publish root safe to fill, and turning the selected files into objects.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "format/manifest.hpp"
#include "publisher/previous_release.hpp"
#include "publisher/publisher_table.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"

namespace quorl {

// Refuses a publish root that holds the client root or sits too close to the
// file-system root, and one holding an entry that leads outside it; only then
// deletes the cache file and everything in the publish root, and creates it
// with its "versionado" folder. Nothing is deleted when a refusal is returned.
Result<void> prepare_publish_root(const std::filesystem::path& client_root,
                                  const std::filesystem::path& publish_root,
                                  const std::filesystem::path& cache_path);

// Refuses a previous release that is the publish root or lies inside it (the
// publish root is emptied before its objects would be read), and one that is
// not a folder. Deletes nothing.
Result<void> check_previous_release_root(const std::filesystem::path& previous_root,
                                         const std::filesystem::path& publish_root);

struct PublishedFiles {
    // In the order of `files`.
    std::vector<ManifestEntry> entries;
    std::uint64_t source_bytes = 0;
    std::uint64_t object_bytes = 0;
    // Objects taken from the previous release, and those of its objects that
    // would have served but failed their check and were compressed instead.
    std::uint64_t objects_reused = 0;
    std::uint64_t previous_objects_rejected = 0;
};

// Hashes every file and stores each distinct content once as an object under
// publish_root, with at most 4 * runtime.worker_threads() + 2 jobs in flight,
// the largest files first: taken from `previous` when it holds the object
// intact (nullptr: never), else compressed. Rows are written to `cache` in the
// order of `files`. Runs on the calling thread, which alone touches `cache`
// and `progress`; `previous` is only read, by the workers too.
Result<PublishedFiles> publish_objects(Runtime& runtime, const std::filesystem::path& client_root,
                                       const std::filesystem::path& publish_root,
                                       const std::vector<std::filesystem::path>& files, VersionerCache& cache,
                                       const ProgressCallback& progress, const PreviousRelease* previous);

} // namespace quorl
