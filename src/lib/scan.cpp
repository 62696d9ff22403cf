#include "quorl/scan.hpp"

#include <algorithm>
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

// Hashes the pending files with a bounded number in flight and settles each
// result here, on the driving thread, as it arrives.
Result<void> hash_pending(Runtime& runtime, std::vector<HashJob>& jobs, std::size_t concurrency,
                          LocalHashCache& cache, const ProgressCallback& progress,
                          std::vector<ManifestEntry>& mismatches)
{
    auto completions = std::make_shared<CompletionQueue<HashOutcome>>();
    std::size_t limit = std::max<std::size_t>(concurrency, 1);
    std::size_t next = 0;
    std::size_t in_flight = 0;
    std::uint64_t completed = 0;

    auto start_next = [&] {
        std::size_t index = next++;
        runtime.submit([completions, index, path = jobs[index].path] {
            completions->push({ index, hash_file(path) });
        });
        ++in_flight;
    };

    while (next < jobs.size() && in_flight < limit)
        start_next();
    while (in_flight > 0) {
        HashOutcome outcome = completions->pop();
        --in_flight;
        if (!outcome.digest)
            return std::unexpected(std::move(outcome.digest).error());

        const HashJob& job = jobs[outcome.job_index];
        ++completed;
        QUORL_TRY(cache.upsert_hash(job.entry.path, static_cast<std::int64_t>(job.size), job.mtime_ns,
                                    *outcome.digest));
        if (*outcome.digest != job.entry.hash)
            mismatches.push_back(job.entry);
        report(progress, { status::computing_hash, job.entry.path, completed, completed });

        if (next < jobs.size())
            start_next();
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

    // One read of the cache instead of a statement per file: the answers are
    // the ones get_hash would give, at a fraction of the cost.
    QUORL_ASSIGN_OR_RETURN(auto cached, cache.load_all());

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
        auto row = cached.find(entry.path);
        bool confirmed = row != cached.end() && row->second.size == static_cast<std::int64_t>(metadata->size)
            && row->second.mtime_ns == mtime_ns && row->second.hash == entry.hash;
        if (confirmed) {
            report(progress, { status::checking_files, entry.path, position, total });
            continue;
        }
        jobs.push_back({ entry, std::move(destination), metadata->size, mtime_ns });
    }

    QUORL_TRY(hash_pending(runtime, jobs, concurrency, cache, progress, mismatches));
    return mismatches;
}

} // namespace quorl
