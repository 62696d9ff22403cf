#pragma once

// One line of a release's patch list checked as a launcher would use it: the
// patch has the listed size and digest, and applied to the earlier content
// (decoded from the release's own object of that content) it gives exactly
// the listed content. A release that no longer holds the earlier content's
// object cannot show that: the line is then unverifiable, not wrong.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "format/patch_list.hpp"
#include "updater/release_reading.hpp"

namespace quorl {

struct PatchCheck {
    // What is wrong with the patch.
    std::optional<std::string> problem;
    // Why it could not be applied, when nothing is known to be wrong.
    std::optional<std::string> unverifiable;
    // The patch's bytes read.
    std::uint64_t bytes = 0;
};

// Blocks. `scratch` is a folder of the caller's own; the check's files live
// there, named after `slot`, only while it runs. Each read stops at the most
// the line allows.
PatchCheck check_patch(const ReleaseSource& source, const PatchEntry& line, const std::filesystem::path& scratch,
                       std::size_t slot);

} // namespace quorl
