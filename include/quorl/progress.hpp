#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorl/status.hpp"

namespace quorl {

struct ProgressEvent {
    std::string status;
    std::optional<std::string> detail;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    // While files are repaired: the object bytes received so far and all
    // that are to come; 0 and 0 at other stages.
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;

    bool operator==(const ProgressEvent&) const = default;
};

// Called from the thread that drives the run, one event at a time. It must
// return quickly (the launcher's only posts the event to its UI thread).
using ProgressCallback = std::shared_ptr<const std::function<void(ProgressEvent)>>;

inline void report(const ProgressCallback& progress, ProgressEvent event)
{
    if (progress && *progress)
        (*progress)(std::move(event));
}

} // namespace quorl
