#pragma once

// Where things live: manifest paths ("system_en/l2.exe"), local paths under
// the game root, and URLs on the update site. Pure functions or single
// file-system queries; none keeps state.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct ManifestEntry;

// allow_any_top_level is false for an entry's path and anything about to be
// written, true for an entry's object name.
Result<void> validate_manifest_path(std::string_view path, bool allow_any_top_level);

// The local path of a manifest path; always inside the game root.
Result<std::filesystem::path> destination_path(const std::filesystem::path& game_root,
                                               std::string_view manifest_path);

// The manifest path of a local path under root ("/"-separated, case as on disk).
Result<std::string> normalize_relative_path(const std::filesystem::path& root,
                                            const std::filesystem::path& path);

// Absolute and canonical even when the file does not exist yet: the deepest
// existing ancestor is canonicalised and the missing tail appended.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Equal up to ASCII case; both sides should come from absolute_path.
bool paths_equal(const std::filesystem::path& left, const std::filesystem::path& right);

// Removes the entry that would overwrite the running executable.
Result<void> exclude_running_executable(const std::filesystem::path& game_root,
                                        std::vector<ManifestEntry>& entries);

std::string normalize_base_url(std::string_view url);
std::string join_url(std::string_view base, std::string_view relative);

// ASCII-only case helpers; no other character is touched.
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view left, std::string_view right);

} // namespace quorl
