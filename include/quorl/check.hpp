#pragma once

// The engine's main operation: fetch and verify the signed index, fetch the
// selected manifest, find the files that differ, repair them, validate again.
//
// Thread contract: blocks the calling thread, which drives the whole run; the
// progress callback is called only from it, one event at a time. Parallel work
// runs on `runtime`. Nothing is kept in memory after the run.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorl/config.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"
#include "quorl/runtime.hpp"

namespace quorl {

struct CheckSummary {
    std::uint64_t files_checked = 0;
    std::uint64_t files_repaired = 0;
    // The bytes of the objects and patches the repaired files were made from.
    std::uint64_t bytes_downloaded = 0;
    // Repaired files made from a patch rather than their whole object.
    std::uint64_t files_patched = 0;
    // Why the release's patch list was not used, when it was fetched and
    // refused (the files then came whole); empty otherwise.
    std::string patch_list_refused {};

    bool operator==(const CheckSummary&) const = default;
};

Result<CheckSummary> check_and_repair(Runtime& runtime, UpdateConfig config, ProgressCallback progress);

// Only the entries whose path, ASCII-lowercased, is one of `paths` lowercased.
Result<CheckSummary> check_and_repair_paths(Runtime& runtime, UpdateConfig config, ProgressCallback progress,
                                            std::span<const std::string> paths);

// `filter` holds ASCII-lowercased manifest paths; none: every entry.
Result<CheckSummary> check_and_repair_filtered(Runtime& runtime, UpdateConfig config, ProgressCallback progress,
                                               std::optional<std::set<std::string>> filter);

} // namespace quorl
