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
#include <memory>
#include <string>
#include <vector>

#include "format/manifest.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"
#include "updater/http_client.hpp"

namespace quorl {


// Bytes downloaded by the successful repairs.
Result<std::uint64_t> repair_until_clean(Runtime& runtime, std::shared_ptr<HttpClient> client,
                                         const std::filesystem::path& game_root, const std::string& objects_base_url,
                                         std::vector<ManifestEntry> mismatches, const ProgressCallback& progress,
                                         std::size_t concurrency, std::uint8_t max_attempts);

// One attempt at one entry; the object's bytes (those an earlier attempt
// left and this one continued included). Blocks. `meter`, when set, counts the
// object bytes in the temporary folder as they are written.
Result<std::uint64_t> repair_one(HttpClient& client, const std::filesystem::path& game_root,
                                 const std::string& objects_base_url, const ManifestEntry& entry,
                                 const std::atomic<bool>* cancel = nullptr,
                                 std::atomic<std::uint64_t>* meter = nullptr);

// Renames `source` over `destination` in one step, on the disk when it returns.
Result<void> replace_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace quorl
