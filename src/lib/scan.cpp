#include "quorl/scan.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "platform/platform.hpp"
#include "quorl/hash.hpp"
#include "quorl/paths.hpp"

namespace quorl {

namespace {

struct HashOutcome {
    std::size_t job_index = 0;
    Result<std::string> digest;
};

// What the hashing workers share. They take the next job themselves instead of
// being handed one, so that a tree of 100,000 small files costs no thread
// wake-up per file; the number of workers bounds the jobs in flight.
struct HashWork {
    std::vector<std::filesystem::path> paths;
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
    for (const auto& job : jobs)
        work->paths.push_back(job.path);
    // Jobs of a run that gave up are not started; running ones finish unseen.
    struct StopOnExit {
        HashWork& work;
        ~StopOnExit() { work.stop = true; }
    } stop_on_exit { *work };

    const std::size_t workers = std::min({ std::max<std::size_t>(concurrency, 1), jobs.size(), runtime.worker_threads() });
    for (std::size_t i = 0; i < workers; ++i) {
        runtime.submit([work] {
            for (;;) {
                std::size_t index = work->next.fetch_add(1);
                if (index >= work->paths.size() || work->stop)
                    return;
                work->completions.push({ index, hash_file(work->paths[index]) });
            }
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

} // namespace

Result<std::vector<ManifestEntry>> find_mismatches(Runtime& runtime, const std::filesystem::path& game_root,
                                                   const std::vector<ManifestEntry>& entries,
                                                   const ProgressCallback& progress, std::size_t concurrency,
                                                   LocalHashCache& cache)
{
    const std::uint64_t total = entries.size();
    report(progress, { status::checking_files, std::nullopt, 0, total });

    std::vector<ManifestEntry> mismatches;
    std::vector<HashJob> jobs;
    for (std::uint64_t position = 1; position <= total; ++position) {
        const ManifestEntry& entry = entries[position - 1];
        QUORL_ASSIGN_OR_RETURN(auto destination, destination_path(game_root, entry.path));

        auto metadata = platform::file_metadata(destination);
        if (!metadata || metadata->size != entry.size) {
            mismatches.push_back(entry);
            report(progress, { status::checking_files, entry.path, position, total });
            continue;
        }

        std::int64_t mtime_ns = modified_ns(*metadata);
        QUORL_ASSIGN_OR_RETURN(const std::string* cached,
                               cache.find_hash(entry.path, static_cast<std::int64_t>(metadata->size), mtime_ns));
        if (cached && *cached == entry.hash) {
            report(progress, { status::checking_files, entry.path, position, total });
            continue;
        }
        jobs.push_back({ entry, std::move(destination), metadata->size, mtime_ns });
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
