#pragma once

// Restores mismatching files: download the object into ".quorl_tmp" (a small
// one into memory, download_in_memory.hpp), check its size and digest, decode
// it, check the decoded size and digest, and rename the result over the
// destination. Where the release offers a patch from the
// file as it is, the patch is downloaded and applied instead, and the result
// held to the same checks. A destination only ever changes to a complete,
// verified file, in one rename.
//
// Thread contract: repair_until_clean runs on the thread that drives the run
// and alone touches its counters and the progress callback; each repair_one
// runs on a thread of the run's transfers (repair_limits.hpp says how many),
// and the renames on the thread of the batched installs (install_batch.hpp).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/manifest.hpp"
#include "net/http_client.hpp"
#include "quorl/config.hpp"
#include "net/mirrors.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "updater/download.hpp"
#include "updater/install_batch.hpp"
#include "updater/patch_memory.hpp"
#include "updater/patch_offers.hpp"
#include "updater/repair_limits.hpp"

namespace quorl {

// One successful repair. Its bytes are counted by the run's TransferMeter,
// those of its failed attempts with them.
struct Repaired {
    bool from_patch = false;
};

// How a repair among many hands over its last steps.
struct RepairHandOff {
    // Held while decoding, patching and hashing: no more of those at once
    // than the run allows, however many transfers are in flight.
    WorkingPlaces* working = nullptr;
    // Where small files' patches are applied, shared by the run's repairs;
    // none: the repair has the default budget to itself.
    PatchMemory* patch_memory = nullptr;
    // Set by a successful repair in place of the install: its verified file,
    // for the caller to install (the repair counts only once that is done).
    std::optional<StagedInstall> install;
};

struct RepairTotals {
    // Every byte of an object or a patch received, whatever became of it.
    std::uint64_t downloaded = 0;
    // Files made from a patch.
    std::uint64_t patched = 0;
};

// Partial downloads kept for a later attempt hold no more than
// `kept_allowance` together. The repairs run on threads of their own, not
// on the run's runtime, whose workers are left to its hashing. A file that
// `patches` offers a patch for is tried from it first; the patches share
// `patch_memory` bytes (UpdateConfig::patch_memory).
Result<RepairTotals> repair_until_clean(std::shared_ptr<HttpClient> client, std::shared_ptr<Mirrors> sources,
                                        const std::filesystem::path& game_root, std::vector<ManifestEntry> mismatches,
                                        const ProgressCallback& progress, std::size_t concurrency,
                                        std::uint8_t max_attempts, std::uint64_t kept_allowance,
                                        PatchOffers patches = {}, std::uint64_t patch_memory = default_patch_memory);

// One attempt at one entry. Blocks. With `patch`, the file is made from the
// patch whose base is the file as it is, when there is one; whatever goes
// wrong with it, the attempt goes on with the whole object. `meter`, when
// set, follows the transfers. A failed attempt leaves at most partial
// downloads, which `kept`, when set, must let stay; a failure after a
// download was whole leaves nothing of it. With `hand_off`, the verified file
// is left to the caller to install.
Result<Repaired> repair_one(HttpClient& client, Mirrors& sources, const std::filesystem::path& game_root,
                            const ManifestEntry& entry,
                            const PatchChoice* patch = nullptr, const std::atomic<bool>* cancel = nullptr,
                            TransferMeter* meter = nullptr, KeptDownloads* kept = nullptr,
                            RepairHandOff* hand_off = nullptr);

// Renames `source` over `destination` in one step, on the disk when it returns.
Result<void> replace_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace quorl
