#include "updater/find_mismatches.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <numeric>
#include <optional>

#include "core/hash.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

struct HashOutcome {
    std::size_t job_index = 0;
    Result<std::string> digest;
};

// What the hashing workers share. They take the next job themselves instead of
// being handed one, so that a tree of 100,000 small files costs no thread
// wake-up per file; the number of workers bounds the jobs in flight. Jobs are
// taken largest first: a 200 MB file started last would keep one core busy
// while the others have nothing left.
struct HashWork {
    std::vector<std::filesystem::path> paths;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> order; // job indices, largest file first
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stop { false };
    CompletionQueue<HashOutcome> completions;
};

// Hashes the pending files with a bounded number in flight and settles each
// result here, on the driving thread, in completion order.
Result<void> hash_pending(Runtime& runtime, std::vector<HashJob>& jobs, std::size_t concurrency,
                          LocalHashCache& cache, const ProgressCallback& progress,
                          std::vector<ManifestEntry>& mismatches)
{
    auto work = std::make_shared<HashWork>();
    work->paths.reserve(jobs.size());
    work->sizes.reserve(jobs.size());
    for (const auto& job : jobs) {
        work->paths.push_back(job.path);
        work->sizes.push_back(job.size);
    }
    work->order.resize(jobs.size());
    std::iota(work->order.begin(), work->order.end(), std::size_t { 0 });
    std::ranges::stable_sort(work->order, std::greater<> {}, [&](std::size_t index) { return work->sizes[index]; });
    // Jobs of a run that gave up are not started; running ones finish unseen.
    struct StopOnExit {
        HashWork& work;
        ~StopOnExit() { work.stop = true; }
    } stop_on_exit { *work };

    const std::size_t workers = std::min({ std::max<std::size_t>(concurrency, 1), jobs.size(), runtime.worker_threads() });
    for (std::size_t i = 0; i < workers; ++i) {
        runtime.submit([work] {
            // Small files finish by the thousand per second: their results go
            // to the driving thread a handful at a time, so that it wakes once
            // per handful; none waits behind a large file.
            constexpr std::size_t handful = 32;
            constexpr std::uint64_t large_file = 1 << 20;
            std::vector<HashOutcome> finished;
            for (;;) {
                std::size_t position = work->next.fetch_add(1);
                if (position >= work->order.size() || work->stop)
                    break;
                std::size_t index = work->order[position];
                if (work->sizes[index] >= large_file)
                    work->completions.push_all(finished);
                finished.push_back({ index, hash_file(work->paths[index]) });
                if (finished.size() >= handful)
                    work->completions.push_all(finished);
            }
            work->completions.push_all(finished);
        });
    }

    std::deque<HashOutcome> arrived;
    for (std::uint64_t completed = 0; completed < jobs.size();) {
        if (arrived.empty())
            work->completions.pop_all(arrived);
        HashOutcome outcome = std::move(arrived.front());
        arrived.pop_front();
        if (!outcome.digest)
            return std::unexpected(std::move(outcome.digest).error());

        const HashJob& job = jobs[outcome.job_index];
        ++completed;
        QUORL_TRY(cache.upsert_hash(job.entry.path, static_cast<std::int64_t>(job.size), job.mtime_ns,
                                    *outcome.digest));
        if (*outcome.digest != job.entry.hash)
            mismatches.push_back(job.entry);
        report(progress, { status::computing_hash, job.entry.path, completed, completed });
    }
    return {};
}

// What a look at one entry's file found, before any decision is taken.
struct Observation {
    enum class Verdict { in_sync, differs, needs_hash };
    Verdict verdict = Verdict::differs;
    std::filesystem::path path; // kept only when the file must be hashed
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::optional<Error> failure;
};

// The look at every file (a stat and a cache row each) is shared by the
// workers, a block of entries at a time: a re-check of 100,000 files is
// little else. Decisions, events and cache writes stay on the driving
// thread, in manifest order, as each block arrives.
struct ObserveWork {
    static constexpr std::size_t block_size = 256;

    const std::filesystem::path* game_root = nullptr;
    std::optional<platform::Folder> root; // none: the game root cannot be opened
    const std::vector<ManifestEntry>* entries = nullptr;
    const LocalHashCache* cache = nullptr;
    std::vector<Observation> observations;
    std::atomic<std::size_t> next_block { 0 };
    std::atomic<bool> stop { false };
    CompletionQueue<std::size_t> finished_blocks;
    // A count under a mutex rather than std::latch: MinGW's libstdc++ builds
    // the latch's wait on a fallback that can miss the last wake-up.
    std::mutex workers_mutex;
    std::condition_variable workers_changed;
    std::size_t workers_running = 0;

    explicit ObserveWork(std::size_t workers)
        : workers_running(workers)
    {
    }

    void wait_for_workers()
    {
        std::unique_lock lock(workers_mutex);
        workers_changed.wait(lock, [&] { return workers_running == 0; });
    }

    std::size_t blocks() const { return (observations.size() + block_size - 1) / block_size; }

    void observe(std::size_t index)
    {
        const ManifestEntry& entry = (*entries)[index];
        Observation& seen = observations[index];
        if (auto valid = validate_manifest_path(entry.path, false); !valid) {
            seen.failure = std::move(valid).error();
            return;
        }
        if (!root)
            return;
        auto metadata = root->metadata(entry.path);
        if (!metadata || metadata->size != entry.size)
            return;
        seen.size = metadata->size;
        seen.mtime_ns = modified_ns(*metadata);
        const std::string* cached = cache->cached_hash(entry.path, static_cast<std::int64_t>(seen.size), seen.mtime_ns);
        if (cached && *cached == entry.hash) {
            seen.verdict = Observation::Verdict::in_sync;
            return;
        }
        auto destination = destination_path(*game_root, entry.path);
        if (!destination) {
            seen.failure = std::move(destination).error();
            return;
        }
        seen.verdict = Observation::Verdict::needs_hash;
        seen.path = std::move(*destination);
    }

    void work()
    {
        for (;;) {
            std::size_t block = next_block.fetch_add(1);
            if (block >= blocks() || stop)
                break;
            std::size_t end = std::min(observations.size(), (block + 1) * block_size);
            for (std::size_t index = block * block_size; index < end; ++index)
                observe(index);
            finished_blocks.push(block);
        }
        std::lock_guard lock(workers_mutex);
        if (--workers_running == 0)
            workers_changed.notify_all();
    }
};

} // namespace

Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const std::vector<ManifestEntry>& entries,
                                                   const ProgressCallback& progress, std::size_t concurrency,
                                                   LocalHashCache& cache)
{
    const std::uint64_t total = entries.size();
    report(progress, { status::checking_files, std::nullopt, 0, total });
    QUORL_TRY(cache.load_rows(entries.size()));

    auto work = std::make_shared<ObserveWork>(runtime.worker_threads());
    work->game_root = &game_root;
    if (auto root = platform::Folder::open(game_root))
        work->root.emplace(std::move(*root));
    work->entries = &entries;
    work->cache = &cache;
    work->observations.resize(entries.size());
    for (std::size_t i = 0; i < runtime.worker_threads(); ++i)
        runtime.submit([work] { work->work(); });
    // The workers read the entries and the cache rows: none may outlive this call.
    struct WaitOnExit {
        ObserveWork& work;
        ~WaitOnExit()
        {
            work.stop = true;
            work.wait_for_workers();
        }
    } wait_on_exit { *work };

    std::vector<ManifestEntry> mismatches;
    std::vector<HashJob> jobs;
    std::vector<bool> arrived(work->blocks());
    std::deque<std::size_t> finished;
    for (std::size_t block = 0; block < work->blocks(); ++block) {
        while (!arrived[block]) {
            if (finished.empty())
                work->finished_blocks.pop_all(finished);
            arrived[finished.front()] = true;
            finished.pop_front();
        }
        const std::size_t end = std::min<std::size_t>(total, (block + 1) * ObserveWork::block_size);
        for (std::size_t index = block * ObserveWork::block_size; index < end; ++index) {
            const ManifestEntry& entry = entries[index];
            Observation& seen = work->observations[index];
            if (seen.failure)
                return std::unexpected(std::move(*seen.failure));
            if (seen.verdict == Observation::Verdict::needs_hash) {
                jobs.push_back({ entry, std::move(seen.path), seen.size, seen.mtime_ns });
                continue;
            }
            if (seen.verdict == Observation::Verdict::differs)
                mismatches.push_back(entry);
            report(progress, { status::checking_files, entry.path, index + 1, total });
        }
    }

    if (jobs.empty())
        return mismatches;
    // Rows written before a failure stay, as they would one statement at a time.
    QUORL_TRY(cache.begin_batch());
    auto hashed = hash_pending(runtime, jobs, concurrency, cache, progress, mismatches);
    auto committed = cache.end_batch();
    QUORL_TRY(hashed);
    QUORL_TRY(committed);
    return mismatches;
}

} // namespace quorl
