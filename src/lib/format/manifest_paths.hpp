#pragma once

// Manifest paths ("system_en/l2.exe"): the relative, "/"-separated names a
// release gives its files, the rules they must follow, and how they map to
// local paths under the game root and back. Pure functions.

#include <filesystem>
#include <string>
#include <string_view>

#include "quorl/error.hpp"

namespace quorl {

// allow_any_top_level is false for an entry's path and anything about to be
// written, true for an entry's object name.
Result<void> validate_manifest_path(std::string_view path, bool allow_any_top_level);

// The local path of a manifest path; always inside the game root.
Result<std::filesystem::path> destination_path(const std::filesystem::path& game_root,
                                               std::string_view manifest_path);

// The manifest path of a local path under root ("/"-separated, case as on disk).
Result<std::string> normalize_relative_path(const std::filesystem::path& root,
                                            const std::filesystem::path& path);

} // namespace quorl
