#pragma once

// The steps of run_versioner that are long enough to live apart: making the
// publish root safe to fill, turning the selected files into objects, and
// making patches from the earlier contents of the changed ones.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "format/manifest.hpp"
#include "format/patch_list.hpp"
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

// The jobs handed to the workers at once: a few queued jobs per worker keep
// them busy while the publisher's thread waits for the processor on a loaded
// machine, and no more, so that what the jobs hold stays bounded.
inline std::size_t max_jobs_in_flight(const Runtime& runtime) { return 4 * runtime.worker_threads() + 2; }

struct PublishedFiles {
    // In the order of `files`.
    std::vector<ManifestEntry> entries;
    std::uint64_t source_bytes = 0;
    std::uint64_t object_bytes = 0;
    // Objects taken from a previous release, and those that a previous
    // release held but that failed their check in every one holding them and
    // were compressed instead.
    std::uint64_t objects_reused = 0;
    std::uint64_t previous_objects_rejected = 0;
    std::uint64_t objects_proved_by_compressing = 0;
};

// Hashes every file and stores each distinct content once as an object under
// publish_root, with at most max_jobs_in_flight(runtime) jobs in flight, the
// largest files first: taken from the first of `previous` that holds the
// object intact (none given: never), else compressed. Rows are written to
// `cache` in the order of `files`. Runs on the calling thread, which alone
// touches `cache` and `progress`; `previous` is only read, by the workers too.
Result<PublishedFiles> publish_objects(Runtime& runtime, const std::filesystem::path& client_root,
                                       const std::filesystem::path& publish_root,
                                       const std::vector<std::filesystem::path>& files, VersionerCache& cache,
                                       const ProgressCallback& progress,
                                       const std::vector<const PreviousRelease*>& previous);

// A file of the new release, as a patch leads to it.
struct PublishedFile {
    ManifestEntry entry;
    std::filesystem::path source;
};

// A patch is kept only for a file whose object has at least this length. A
// patch takes the object's request, so it costs no request of its own; what
// it costs is its line in the patch list (about 400 bytes), which every
// player with anything to repair downloads. A kept patch saves at least half
// the object, so below 4 KiB it saves too little to pay for its line.
inline constexpr std::uint64_t min_patched_object_bytes = 4 << 10;

struct PublishedPatches {
    // The patch list's lines: by path, then from_hash.
    std::vector<PatchEntry> entries;
    // A patch that serves several lines counts once per line.
    std::uint64_t patch_bytes = 0;
};

// For each file of `files` whose path a previous release lists with another
// content, a patch from that content to the file's: each distinct pair of
// contents once, whichever paths and releases share it. The earlier content
// is decoded from the first previous release, in the order given, that holds
// its object intact (checked against its line), into a scratch file in the
// staging folder that is removed afterwards; the patch is applied there once
// to prove it gives the new content, then renamed to patch_object_name. Kept
// only when it is shorter than half the file's object, the object has at
// least min_patched_object_bytes, and both contents are at most
// max_patch_content_bytes long. An earlier content that no release holds
// intact gets no patch; any other failure ends the run. Jobs run on
// `runtime`, at most max_jobs_in_flight(runtime) at once; the patches and
// lines are the same whatever the number of workers. Runs on the calling
// thread, which alone touches `progress`.
Result<PublishedPatches> publish_patches(Runtime& runtime, const std::filesystem::path& publish_root,
                                         const std::vector<PublishedFile>& files,
                                         const std::vector<const PreviousRelease*>& previous,
                                         const ProgressCallback& progress);

} // namespace quorl
