// Upserts into the hash cache, ours beside SQLite's defaults.
//
// Both write 10,000 rows, one autocommitted statement each, into a fresh file
// in a folder next to this executable (the build folder, on the disk, where a
// system temporary folder may be a RAM file system). "ours" goes through
// LocalHashCache; "sqlite_defaults" is what a naive cache does: a connection
// with SQLite's default journal and synchronous settings, and the statement
// prepared anew for every call. The ratio of the two mean times is printed last.

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "quorl/platform.hpp"
#include "updater/hash_cache.hpp"

namespace {

// Two benchmarks time the same series of single-row upserts, each into its own fresh folder: one
// through the cache class, one through raw SQLite calls. Both derive path, size and time from the
// same row counter and share one hash, so they write identical rows. The console reporter prints
// its usual table and also keeps the real time per upsert under each benchmark's function name.
// After the run, main looks up the two names and prints the ratio; if either is absent, because it
// failed or was filtered out, the program exits with 1.
constexpr int upserts = 10'000;

constexpr const char* create_table_sql = "CREATE TABLE IF NOT EXISTS local_hashes (\n"
                                         "                path TEXT PRIMARY KEY NOT NULL,\n"
                                         "                size INTEGER NOT NULL,\n"
                                         "                mtime_ns INTEGER NOT NULL,\n"
                                         "                hash TEXT NOT NULL\n"
                                         "            );";

// The conflict clause needs the primary key on path. In this benchmark each row has a new path in
// a fresh file, so the statement inserts and the update branch is not taken.
constexpr const char* upsert_hash_sql = "INSERT INTO local_hashes (path, size, mtime_ns, hash)\n"
                                        "             VALUES (?1, ?2, ?3, ?4)\n"
                                        "             ON CONFLICT(path) DO UPDATE SET\n"
                                        "                size = excluded.size,\n"
                                        "                mtime_ns = excluded.mtime_ns,\n"
                                        "                hash = excluded.hash";

const std::string sample_hash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Zero padding keeps the paths equally long: index 42 gives file_00042, and the last index, 9999,
// still fits in five digits.
std::string row_path(int index) { return fmt::format("system_en/textures/file_{:05}.utx", index); }

// A fresh folder beside the executable, removed with its content.
class BenchFolder {
public:
    // Falls back to the working directory when the executable's path is not available. The random
    // number keeps the folders of the two benchmarks, and of repeated runs, apart.
    BenchFolder()
    {
        auto executable = quorl::platform::executable_path();
        auto base = executable ? executable->parent_path() : std::filesystem::current_path();
        m_path = base / fmt::format("bench-hash-cache-{}", std::random_device {}());
        std::filesystem::create_directories(m_path);
    }
    ~BenchFolder()
    {
        // With an error code remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would hold the same path, and whichever object died first would delete the folder
    // under the other.
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    std::filesystem::path file() const { return m_path / ".quorl_cache.sqlite"; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void BM_upsert_ours(benchmark::State& state)
{
    // Declared before the cache, so destroyed after it: the folder is removed only once the cache
    // object is gone.
    BenchFolder folder;
    auto cache = quorl::LocalHashCache::open(folder.file());
    if (!cache) {
        state.SkipWithError(cache.error().chain().c_str());
        return;
    }
    int index = 0;
    for (auto _ : state) {
        auto result = cache->upsert_hash(row_path(index), index, 1'700'000'000'000'000'000 + index, sample_hash);
        if (!result) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError(result.error().chain().c_str());
            break;
        }
        ++index;
    }
    state.SetLabel(folder.path().string());
}

void BM_upsert_sqlite_defaults(benchmark::State& state)
{
    BenchFolder folder;
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(folder.file().c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK
        || sqlite3_exec(database, create_table_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is handed over before the close. SQLite
        // normally returns a handle even when opening fails, and that handle must be closed too.
        state.SkipWithError(sqlite3_errmsg(database));
        sqlite3_close_v2(database);
        return;
    }
    int index = 0;
    for (auto _ : state) {
        std::string path = row_path(index);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(database, upsert_hash_sql, -1, &statement, nullptr);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the bind.
        sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 2, index);
        sqlite3_bind_int64(statement, 3, 1'700'000'000'000'000'000 + index);
        sqlite3_bind_text(statement, 4, sample_hash.c_str(), -1, SQLITE_TRANSIENT);
        int code = sqlite3_step(statement);
        // Finalized before the result is checked, so a failed step does not leak the statement.
        // Finalizing reports the step's error again, so sqlite3_errmsg below still describes it.
        sqlite3_finalize(statement);
        if (code != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(database));
            break;
        }
        ++index;
    }
    sqlite3_close_v2(database);
    state.SetLabel(folder.path().string());
}

// A fixed iteration count stops the library from choosing its own, so both sides write the same
// number of rows. Real time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_upsert_ours)->Iterations(upserts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_upsert_sqlite_defaults)->Iterations(upserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's real time per upsert.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    // Failed runs and aggregates such as the mean of repetitions are left out. The accumulated
    // time is in seconds for the whole run: 2.5 s over 10,000 iterations is stored as 0.00025 and
    // printed by main as 250.00 us. With repetitions, the last one is kept.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                m_seconds_per_upsert[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
    }
    const std::map<std::string, double>& seconds_per_upsert() const { return m_seconds_per_upsert; }

private:
    std::map<std::string, double> m_seconds_per_upsert;
};

} // namespace

int main(int argc, char** argv)
{
    // Removes the library's own flags from argv, so what remains can be refused as unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& times = reporter.seconds_per_upsert();
    auto ours = times.find("BM_upsert_ours");
    auto defaults = times.find("BM_upsert_sqlite_defaults");
    if (ours == times.end() || defaults == times.end()) {
        std::cerr << "ratio not available: both benchmarks must run\n";
        return 1;
    }
    // Through std::cout, after the reporter's own lines.
    std::cout << fmt::format("upsert: ours {:.2f} us, sqlite defaults {:.2f} us, "
                             "ratio ours/defaults {:.4f} (target <= 0.05)\n",
                             ours->second * 1e6, defaults->second * 1e6, ours->second / defaults->second);
    return 0;
}
