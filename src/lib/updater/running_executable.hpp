#pragma once

#include <filesystem>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct ManifestEntry;
class Manifest;

// Removes the entry that would overwrite the running executable.
Result<void> exclude_running_executable(const std::filesystem::path& game_root,
                                        std::vector<ManifestEntry>& entries);
Result<void> exclude_running_executable(const std::filesystem::path& game_root, Manifest& manifest);

} // namespace quorl
