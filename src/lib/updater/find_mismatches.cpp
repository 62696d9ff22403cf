#include "updater/find_mismatches.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <numeric>
#include <optional>

#include "core/hash.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// A file whose size matches its entry but whose content the cache cannot
// vouch for. An index into the entries, not a copy: a first check of 100,000
// files has as many jobs.
struct HashJob {
    std::size_t entry = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct HashOutcome {
    std::size_t job_index = 0;
    Result<Digest> digest;
};

// Counts the workers of one call still running, so that the call can wait for
// them before what they read goes away. A count under a mutex rather than
// std::latch: MinGW's libstdc++ builds the latch's wait on a fallback that can
// miss the last wake-up.
class RunningWorkers {
public:
    // Queues `count` runs of `work` on the runtime; a failure to queue one
    // (memory) leaves the count at the runs that were queued.
    template <class Work>
    void start(Runtime& runtime, std::size_t count, const Work& work)
    {
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::lock_guard lock(m_mutex);
                ++m_running;
            }
            try {
                runtime.submit(work);
            } catch (...) {
                finished();
                throw;
            }
        }
    }

    void finished()
    {
        std::lock_guard lock(m_mutex);
        if (--m_running == 0)
            m_changed.notify_all();
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_running = 0;
};

// A file large enough to keep a core busy on its own for a while.
constexpr std::uint64_t large_file = 1 << 20;

// What the hashing workers share. They take the next job themselves instead of
// being handed one, so that a tree of 100,000 small files costs no thread
// wake-up per file; the number of workers bounds the jobs in flight. Large
// files are taken first, largest first: a 200 MB file started last would keep
// one core busy while the others have nothing left. Small files follow in the
// entries' order, so that their cache rows arrive nearly in the order of the
// table's key (a manifest lists its paths sorted): 100,000 rows written in
// random order land on random pages and make SQLite's small page cache spill
// to the disk again and again. Files are opened below the game root's
// open folder, so no job builds a path of its own.
struct HashWork {
    const std::filesystem::path* game_root = nullptr;
    const platform::Folder* root = nullptr;
    const Manifest* entries = nullptr;
    const std::vector<HashJob>* jobs = nullptr;
    std::vector<std::size_t> order; // job indices: large files, largest first, then the rest in order
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stop { false };
    CompletionQueue<HashOutcome> completions;
    RunningWorkers running;

    Result<Digest> hash(const HashJob& job) const
    {
        const std::string_view path = entries->path(job.entry);
        auto file = root->open_read(path);
        if (!file) {
            auto shown = destination_path(*game_root, path);
            return std::unexpected(std::move(file).error().context(
                fmt::format("failed to open {}", shown ? platform::display(*shown) : std::string(path))));
        }
        return file_digest(*file);
    }

    void work()
    {
        // Small files finish by the thousand per second: their results go
        // to the driving thread a handful at a time, so that it wakes once
        // per handful; none waits behind a large file.
        constexpr std::size_t handful = 32;
        std::vector<HashOutcome> finished;
        for (;;) {
            std::size_t position = next.fetch_add(1);
            if (position >= order.size() || stop)
                break;
            std::size_t index = order[position];
            if ((*jobs)[index].size >= large_file)
                completions.push_all(finished);
            finished.push_back({ index, hash((*jobs)[index]) });
            if (finished.size() >= handful)
                completions.push_all(finished);
        }
        completions.push_all(finished);
        running.finished();
    }
};

// Where each file's digest goes once it is known, on the driving thread: its
// cache row, the mismatches (with what a patch needs of the file), and the
// progress, counted over every file hashed in the scan.
struct DigestSettlement {
    const Manifest& entries;
    LocalHashCache& cache;
    const ProgressCallback& progress;
    std::vector<ManifestEntry>& mismatches;
    LocalContents* seen;
    std::uint64_t completed = 0;

    Result<void> settle(std::size_t index, std::uint64_t size, std::int64_t mtime_ns, const Digest& digest)
    {
        const std::string_view path = entries.path(index);
        ++completed;
        QUORL_TRY(cache.upsert_hash(path, static_cast<std::int64_t>(size), mtime_ns, digest));
        if (digest != entries[index].hash) {
            mismatches.push_back(entries.entry(index));
            if (seen)
                (*seen)[std::string(path)] = { size, to_hex(digest) };
        }
        report(progress, { status::computing_hash, std::string(path), completed, completed });
        return {};
    }
};

// Hashes the pending files with a bounded number in flight and settles each
// result on the driving thread, in completion order.
Result<void> hash_pending(Runtime& runtime, const std::filesystem::path& game_root, const platform::Folder& root,
                          const std::vector<HashJob>& jobs, std::size_t concurrency, DigestSettlement& settlement)
{
    const std::size_t workers = std::min({ std::max<std::size_t>(concurrency, 1), jobs.size(), runtime.worker_threads() });
    auto work = std::make_shared<HashWork>();
    work->game_root = &game_root;
    work->root = &root;
    work->entries = &settlement.entries;
    work->jobs = &jobs;
    work->order.resize(jobs.size());
    std::iota(work->order.begin(), work->order.end(), std::size_t { 0 });
    std::ranges::stable_sort(work->order, std::greater<> {}, [&](std::size_t index) {
        return jobs[index].size >= large_file ? jobs[index].size : 0;
    });
    // The workers read the jobs and the entries: none may outlive this call.
    // Jobs of a run that gave up are not started; running ones finish unseen.
    struct WaitOnExit {
        HashWork& work;
        ~WaitOnExit()
        {
            work.stop = true;
            work.running.wait();
        }
    } wait_on_exit { *work };
    work->running.start(runtime, workers, [work] { work->work(); });

    std::deque<HashOutcome> arrived;
    for (std::size_t settled = 0; settled < jobs.size(); ++settled) {
        if (arrived.empty())
            work->completions.pop_all(arrived);
        HashOutcome outcome = std::move(arrived.front());
        arrived.pop_front();
        if (!outcome.digest)
            return std::unexpected(std::move(outcome.digest).error());
        const HashJob& job = jobs[outcome.job_index];
        QUORL_TRY(settlement.settle(job.entry, job.size, job.mtime_ns, *outcome.digest));
    }
    return {};
}

// What a look at one entry's file found, before any decision is taken. Kept
// small: a first check of 100,000 files holds as many.
struct Observation {
    // hashed: read as it was looked at, its digest below.
    enum class Verdict : std::uint8_t { in_sync, differs, needs_hash, hashed, failed };
    Verdict verdict = Verdict::differs;
    // A regular file is there (size and time are its own), whatever its verdict.
    bool exists = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    Digest digest {};
};

// The look at every file (a stat and a cache row each) is shared by the
// workers, a block of entries at a time: a re-check of 100,000 files is
// little else. Decisions, events and cache writes stay on the driving
// thread, in manifest order, as each block arrives.
struct ObserveWork {
    static constexpr std::size_t block_size = 256;

    std::optional<platform::Folder> root; // none: the game root cannot be opened
    const Manifest* entries = nullptr;
    const LocalHashCache* cache = nullptr;
    std::vector<Observation> observations;
    std::atomic<std::size_t> next_block { 0 };
    std::atomic<bool> stop { false };
    CompletionQueue<std::size_t> finished_blocks;
    RunningWorkers running;
    // Failures are rare; each is kept under its entry's index until the
    // driving thread reaches it.
    std::mutex failures_mutex;
    std::map<std::size_t, Error> failures;

    std::size_t blocks() const { return (observations.size() + block_size - 1) / block_size; }

    Error take_failure(std::size_t index)
    {
        std::lock_guard lock(failures_mutex);
        return std::move(failures.at(index));
    }

    void observe(std::size_t index)
    {
        const Manifest::Entry& entry = (*entries)[index];
        const std::string_view path = entries->path(index);
        Observation& seen = observations[index];
        if (auto valid = entries->paths_checked() ? Result<void>() : validate_manifest_path(path, false); !valid) {
            std::lock_guard lock(failures_mutex);
            failures.emplace(index, std::move(valid).error());
            seen.verdict = Observation::Verdict::failed;
            return;
        }
        if (!root)
            return;
        // With no row of its own, a small file of the right size is read
        // whatever its time: it is opened at once and looked at through the
        // open file, one walk of its path instead of two, then read on this
        // worker. What is not a regular file, or does not open, is looked at
        // by its path as any other.
        const LocalHashCache::HeldRow* row = cache->held_row(path);
        if (entry.size < large_file && !row) {
            if (auto opened = root->open_and_look(path); opened && opened->metadata.is_regular_file) {
                seen.exists = true;
                seen.size = opened->metadata.size;
                seen.mtime_ns = modified_ns(opened->metadata);
                if (seen.size != entry.size)
                    return;
                auto digest = file_digest(opened->file);
                if (!digest) {
                    std::lock_guard lock(failures_mutex);
                    failures.emplace(index, std::move(digest).error());
                    seen.verdict = Observation::Verdict::failed;
                    return;
                }
                seen.digest = *digest;
                seen.verdict = Observation::Verdict::hashed;
                return;
            }
        }
        auto metadata = root->metadata(path);
        if (!metadata)
            return;
        seen.exists = metadata->is_regular_file;
        seen.size = metadata->size;
        seen.mtime_ns = modified_ns(*metadata);
        if (metadata->size != entry.size)
            return;
        const Digest* cached = row ? row->vouches_for(static_cast<std::int64_t>(seen.size), seen.mtime_ns) : nullptr;
        seen.verdict = cached && *cached == entry.hash ? Observation::Verdict::in_sync : Observation::Verdict::needs_hash;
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
        running.finished();
    }
};

} // namespace

Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const Manifest& entries, const ProgressCallback& progress,
                                                   std::size_t concurrency, LocalHashCache& cache,
                                                   LocalContents* seen)
{
    const std::uint64_t total = entries.size();
    report(progress, { status::checking_files, std::nullopt, 0, total });
    QUORL_TRY(cache.load_rows(entries.size()));

    auto work = std::make_shared<ObserveWork>();
    if (auto root = platform::Folder::open(game_root))
        work->root.emplace(std::move(*root));
    work->entries = &entries;
    work->cache = &cache;
    work->observations.resize(entries.size());
    // The workers read the entries and the cache rows: none may outlive this call.
    struct WaitOnExit {
        ObserveWork& work;
        ~WaitOnExit()
        {
            work.stop = true;
            work.running.wait();
        }
    } wait_on_exit { *work };
    // Files are read here too: no more workers than hash jobs may run.
    work->running.start(runtime, std::min(runtime.worker_threads(), std::max<std::size_t>(concurrency, 1)),
                        [work] { work->work(); });

    std::vector<ManifestEntry> mismatches;
    std::vector<HashJob> jobs;
    std::vector<std::size_t> hashed;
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
            const std::string_view path = entries.path(index);
            const Observation& observed = work->observations[index];
            if (observed.verdict == Observation::Verdict::failed)
                return std::unexpected(work->take_failure(index));
            if (observed.verdict == Observation::Verdict::needs_hash) {
                jobs.push_back({ index, observed.size, observed.mtime_ns });
                continue;
            }
            if (observed.verdict == Observation::Verdict::hashed) {
                hashed.push_back(index);
                continue;
            }
            if (observed.verdict == Observation::Verdict::differs) {
                mismatches.push_back(entries.entry(index));
                // A file of another size than the entry's was not hashed;
                // the cache may still know it from a check of the release
                // before, which is what a patch needs.
                if (seen && observed.exists) {
                    const Digest* cached = cache.cached_hash(path, static_cast<std::int64_t>(observed.size),
                                                             observed.mtime_ns);
                    (*seen)[std::string(path)]
                        = { observed.size, cached ? std::optional<std::string>(to_hex(*cached)) : std::nullopt };
                }
            }
            report(progress, { status::checking_files, std::string(path), index + 1, total });
        }
    }

    if (jobs.empty() && hashed.empty())
        return mismatches;
    // Rows written before a failure stay, as they would one statement at a time.
    QUORL_TRY(cache.begin_batch());
    // Files read while they were looked at are settled first, as hash jobs
    // that finished first; they were read in manifest order.
    DigestSettlement settlement { entries, cache, progress, mismatches, seen };
    auto settled = [&]() -> Result<void> {
        for (std::size_t index : hashed) {
            const Observation& observed = work->observations[index];
            QUORL_TRY(settlement.settle(index, observed.size, observed.mtime_ns, observed.digest));
        }
        if (jobs.empty())
            return {};
        // A job exists only for a file seen through the open root.
        return hash_pending(runtime, game_root, *work->root, jobs, concurrency, settlement);
    }();
    auto committed = cache.end_batch();
    QUORL_TRY(settled);
    QUORL_TRY(committed);
    return mismatches;
}

Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const std::vector<ManifestEntry>& entries,
                                                   const ProgressCallback& progress, std::size_t concurrency,
                                                   LocalHashCache& cache, LocalContents* seen)
{
    QUORL_ASSIGN_OR_RETURN(auto manifest, Manifest::from_entries(entries));
    return find_mismatches(runtime, game_root, manifest, progress, concurrency, cache, seen);
}

void report_all_in_sync(const Manifest& manifest, const ProgressCallback& progress)
{
    const std::uint64_t total = manifest.size();
    report(progress, { status::checking_files, std::nullopt, 0, total });
    for (std::size_t index = 0; index < manifest.size(); ++index)
        report(progress, { status::checking_files, std::string(manifest.path(index)), index + 1, total });
}

} // namespace quorl
