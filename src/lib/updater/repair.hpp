#pragma once

// Restores mismatching files: download the object into ".quorl_tmp", check its
// size and digest, decode it, check the decoded size and digest, and rename the
// result over the destination. A destination only ever changes to a complete,
// verified file, in one rename.
//
// Thread contract: repair_until_clean runs on the thread that drives the run
// and alone touches its counters and the progress callback; each repair_one
// runs on a runtime worker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format/manifest.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"
#include "updater/http_client.hpp"

namespace quorl {

// The partial downloads that failed attempts leave in the temporary folder
// for their next attempt, and what they may hold together: a partial that
// would pass it is dropped, and its object fetched again from the start.
// Without the bound they would pile up past what the disk check counted.
// Thread contract: shared by a run's repairs, any thread.
class KeptDownloads {
public:
    explicit KeptDownloads(std::uint64_t allowance)
        : m_allowance(allowance)
    {
    }

    // Whether the partial download of content `hash` (its file's name) may
    // stay, holding `bytes`; if so it counts until taken over.
    bool keep(const std::string& hash, std::uint64_t bytes);
    // An attempt continues the partial of `hash`: from now on its bytes are
    // that repair's own.
    void take_over(const std::string& hash);

private:
    void forget(const std::string& hash);

    std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_bytes;
    std::uint64_t m_total = 0;
    const std::uint64_t m_allowance;
};

// Bytes downloaded by the successful repairs. Partial downloads kept for a
// later attempt hold no more than `kept_allowance` together.
Result<std::uint64_t> repair_until_clean(Runtime& runtime, std::shared_ptr<HttpClient> client,
                                         const std::filesystem::path& game_root, const std::string& objects_base_url,
                                         std::vector<ManifestEntry> mismatches, const ProgressCallback& progress,
                                         std::size_t concurrency, std::uint8_t max_attempts,
                                         std::uint64_t kept_allowance);

// One attempt at one entry; the object's bytes (those an earlier attempt
// left and this one continued included). Blocks. `meter`, when set, counts the
// object bytes in the temporary folder as they are written. A failed attempt
// leaves at most a partial download, which `kept`, when set, must let stay;
// a failure after the object was whole leaves nothing.
Result<std::uint64_t> repair_one(HttpClient& client, const std::filesystem::path& game_root,
                                 const std::string& objects_base_url, const ManifestEntry& entry,
                                 const std::atomic<bool>* cancel = nullptr,
                                 std::atomic<std::uint64_t>* meter = nullptr, KeptDownloads* kept = nullptr);

// Renames `source` over `destination` in one step, on the disk when it returns.
Result<void> replace_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace quorl
