/*
 * Makes binary patches that turn contents of previous releases into the newly published ones.
 * plan_patches first reduces files and releases to one job for each pair of earlier and new
 * content; worker threads then run make_patch on the jobs and hand results back through a shared
 * completion queue. The calling thread alone collects them, by job index, and at the end expands
 * each patch into one entry per path. The new files must already have their object sizes, and the
 * previous releases must stay readable until the jobs are done.
 */
#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "core/hash.hpp"
#include "format/patch_codec.hpp"
#include "publisher/steps.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

// An earlier content's object in one previous release, with the line that
// vouches for it.
struct EarlierObject {
    std::filesystem::path object;
    ManifestEntry line;
};

// One patch to make, from an earlier content to a new one, for every path
// that had the one and has the other.
struct PatchJob {
    std::string from_hash;
    std::string to_hash;
    std::uint64_t to_size = 0;
    // The yardstick for the patch: make_patch drops one that is not less than half this size.
    std::uint64_t to_object_size = 0;
    // The client's own uncompressed file, taken from the first path with this pair of contents.
    // Other paths of the job have the same new hash, so one file serves them all.
    std::filesystem::path target;
    // Where the earlier content may be decoded from, in the order of the
    // previous releases.
    std::vector<EarlierObject> bases {};
    // In path order.
    std::vector<std::string> paths {};
};

// Size and hash of the patch, with the earlier content's size from the manifest line whose object
// decoded intact.
struct MadePatch {
    EncodedObject patch;
    std::uint64_t from_size = 0;
};

// Jobs finish in any order, so the index tells the collector which job this result belongs to.
struct PatchDone {
    std::size_t job = 0;
    // None: no patch worth keeping, or no intact earlier content.
    Result<std::optional<MadePatch>> made;
};

// Applied to both ends of a patch, the earlier content as well as the new one.
bool fits_a_patch(std::uint64_t content_size) { return content_size <= max_patch_content_bytes; }

std::vector<PatchJob> plan_patches(const std::vector<PublishedFile>& files,
                                   const std::vector<const PreviousRelease*>& previous)
{
    std::vector<PatchJob> jobs;
    // Maps a pair of hashes to its job's position in jobs. If a.dat and b.dat both went from
    // content X to content Y, they share one job with two paths, and the patch is computed once.
    std::map<std::pair<std::string, std::string>, std::size_t> job_of_contents;
    for (const auto& [entry, source] : files) {
        if (entry.object_size < min_patched_object_bytes || !fits_a_patch(entry.size))
            continue;
        for (const PreviousRelease* release : previous) {
            const ManifestEntry* earlier = release->find_path(entry.path);
            // Nothing to patch from: the path is new since that release, its content is the same,
            // or the earlier content is too large.
            if (!earlier || earlier->hash == entry.hash || !fits_a_patch(earlier->size))
                continue;
            // jobs.size() is the index the new job will get, so a pair that was added must be
            // followed by exactly one push_back.
            auto [known, added] = job_of_contents.try_emplace({ earlier->hash, entry.hash }, jobs.size());
            if (added) {
                PatchJob job {
                    .from_hash = earlier->hash,
                    .to_hash = entry.hash,
                    .to_size = entry.size,
                    .to_object_size = entry.object_size,
                    .target = source,
                };
                // Looks in every previous release by content, not by path, so a damaged object in
                // one release can be replaced by another release's copy, even one stored for a
                // different path.
                for (const PreviousRelease* holder : previous)
                    if (const ManifestEntry* line = holder->find_content(earlier->hash))
                        job.bases.push_back({ holder->root() / line->object, *line });
                jobs.push_back(std::move(job));
            }
            auto& paths = jobs[known->second].paths;
            // Two releases may hold the same earlier content for this path and lead to the same
            // job twice. Files are handled one at a time, so a repeat can only be the last path
            // added.
            if (paths.empty() || paths.back() != entry.path)
                paths.push_back(entry.path);
        }
    }
    return jobs;
}

// Removes the scratch files of a job, whatever became of it.
struct ScratchFiles {
    std::filesystem::path base;
    std::filesystem::path patch;
    std::filesystem::path result;

    explicit ScratchFiles(const std::filesystem::path& stem)
        : base(named(stem, ".base"))
        , patch(named(stem, ".patch.tmp"))
        , result(named(stem, ".result"))
    {
    }
    // Failures are ignored: some of the files may never have been made, and a patch that was
    // published has already been renamed away.
    ~ScratchFiles()
    {
        for (const auto* file : { &base, &patch, &result })
            (void)platform::remove_file(*file);
    }
    // A copy would delete the files when it went out of scope, while the original still needs
    // them.
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;

private:
    static std::filesystem::path named(std::filesystem::path stem, const char* suffix)
    {
        // Appends to the last component, so patch-3 becomes patch-3.base in the same folder.
        stem += suffix;
        return stem;
    }
};

// Runs on a worker. An empty result is an ordinary outcome and leaves the file without this patch,
// while an error ends the whole publish step.
Result<std::optional<MadePatch>> make_patch(const PatchJob& job, const std::filesystem::path& scratch_stem,
                                            const std::filesystem::path& publish_root)
{
    ScratchFiles scratch(scratch_stem);
    std::optional<std::uint64_t> from_size;
    for (const auto& earlier : job.bases) {
        // A base that is not intact only moves on to the next one; an error here means the scratch
        // file could not be written, which another base would not cure.
        QUORL_ASSIGN_OR_RETURN(bool intact, decode_previous_content(earlier.object, earlier.line, scratch.base));
        if (intact) {
            from_size = earlier.line.size;
            break;
        }
    }
    if (!from_size)
        return std::nullopt;

    QUORL_ASSIGN_OR_RETURN(auto patch, encode_patch_file(scratch.base, job.target, scratch.patch));
    // For an object of 1000 bytes a patch of 499 is kept and one of 500 dropped.
    if (patch.size * 2 >= job.to_object_size)
        return std::nullopt;

    // Applied once here, as a launcher applies it: a file of the client
    // written to during the run would otherwise give a patch to other bytes
    // than its object's, which no launcher could use.
    const auto wrong = fmt::format("the patch does not give the content published for {}: was it changed during "
                                   "the run?",
                                   platform::display(job.target));
    if (auto applied = apply_patch_file(scratch.base, scratch.patch, scratch.result, job.to_size); !applied)
        return std::unexpected(std::move(applied).error().context(wrong));
    QUORL_ASSIGN_OR_RETURN(auto result_hash, hash_file(scratch.result));
    if (result_hash != job.to_hash)
        return std::unexpected(Error(wrong));

    // When the rename fails but the destination exists, the job still succeeds, and the scratch
    // patch left behind is removed by ScratchFiles.
    const auto destination = publish_root / patch_object_name(patch.hash);
    QUORL_TRY(add_context(platform::create_folders(destination.parent_path()),
                          fmt::format("failed to create directory {}", platform::display(destination.parent_path()))));
    // Named by its own hash: one already there, from another pair of
    // contents, holds these very bytes.
    if (auto renamed = platform::rename_file(scratch.patch, destination); !renamed && !platform::file_metadata(destination))
        return std::unexpected(std::move(renamed).error().context(
            fmt::format("failed to rename {} to {}", platform::display(scratch.patch), platform::display(destination))));
    return MadePatch { std::move(patch), *from_size };
}

} // namespace

Result<PublishedPatches> publish_patches(Runtime& runtime, const std::filesystem::path& publish_root,
                                         const std::vector<PublishedFile>& files,
                                         const std::vector<const PreviousRelease*>& previous,
                                         const ProgressCallback& progress)
{
    const std::vector<PatchJob> jobs = plan_patches(files, previous);
    PublishedPatches published;
    if (jobs.empty())
        return published;

    const auto staging = publish_root / names::objects_folder / ".staging";
    QUORL_TRY(add_context(platform::create_folders(staging),
                          fmt::format("failed to create directory {}", platform::display(staging))));

    // The largest files first, so that no worker idles at the end while
    // another still patches a big one.
    std::vector<std::size_t> schedule(jobs.size());
    std::iota(schedule.begin(), schedule.end(), std::size_t { 0 });
    std::ranges::stable_sort(schedule, std::ranges::greater {}, [&](std::size_t job) { return jobs[job].to_size; });

    report(progress, { status::publishing_files, std::nullopt, 0, jobs.size() });
    // Each job shares ownership of the queue and copies its PatchJob and paths, because an error
    // below returns while other jobs may still be running and about to push.
    auto completions = std::make_shared<CompletionQueue<PatchDone>>();
    const std::size_t limit = max_jobs_in_flight(runtime);
    std::size_t next = 0;
    std::size_t in_flight = 0;
    std::vector<std::optional<MadePatch>> made(jobs.size());
    for (std::size_t done = 0; done < jobs.size();) {
        // Tops up to the limit before each pop. While done is below jobs.size(), some job is in
        // flight or still to be submitted, so pop has a result to wait for.
        for (; in_flight < limit && next < schedule.size(); ++in_flight) {
            const std::size_t job = schedule[next++];
            runtime.submit([completions, job, work = jobs[job], stem = staging / fmt::format("patch-{}", job),
                            publish_root] { completions->push({ job, make_patch(work, stem, publish_root) }); });
        }
        PatchDone finished = completions->pop();
        --in_flight;
        ++done;
        const PatchJob& job = jobs[finished.job];
        if (!finished.made)
            return std::unexpected(std::move(finished.made).error().context(
                fmt::format("failed to make the patch for {}", job.paths.front())));
        // An empty result is stored too and counts as progress.
        made[finished.job] = std::move(*finished.made);
        report(progress, { status::publishing_files, job.paths.front(), done, jobs.size() });
    }

    for (std::size_t index = 0; index < jobs.size(); ++index) {
        if (!made[index])
            continue;
        const PatchJob& job = jobs[index];
        const MadePatch& patch = *made[index];
        for (const auto& path : job.paths) {
            published.entries.push_back({
                .path = path,
                .from_hash = job.from_hash,
                .from_size = patch.from_size,
                .to_hash = job.to_hash,
                .to_size = job.to_size,
                .patch = patch_object_name(patch.patch.hash),
                .patch_size = patch.patch.size,
                .patch_hash = patch.patch.hash,
            });
            // Counted per entry: a patch of 300 bytes shared by two paths adds 600.
            published.patch_bytes += patch.patch.size;
        }
    }
    // A path can have several entries, one for each earlier content, so from_hash settles their
    // order.
    std::ranges::sort(published.entries, {},
                      [](const PatchEntry& entry) { return std::tie(entry.path, entry.from_hash); });
    return published;
}

} // namespace quorl
