// Which files of a prepared client belong to a release.

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"

namespace quorl {

namespace {

// Files the game writes for itself on every start: settings, logs, caches.
constexpr std::array<std::string_view, 8> local_state_files {
    "system_en/l2.log",       "system_en/l2second.log",   "system_en/option.ini",
    "system_en/running.ini",  "system_en/uidev.ini",      "system_en/windowsinfo.ini",
    "system_en/l2compiledshader.bin", "systextures/crest.utx",
};

// Leftovers of hand edits and of interrupted updates.
constexpr std::array<std::string_view, 5> leftover_markers {
    ".bak", ".bad_", "backup_", "codex_backup", "/.quorl_tmp/",
};

constexpr std::array<std::string_view, 2> top_level_launcher_files {
    "quorllauncher.exe",
    "launcher-secundario.exe",
};

// The path rules already hold the list of versioned directories; a two-piece
// path passes them exactly when its first piece is one.
bool is_versioned_directory(std::string_view name)
{
    std::string probe(name);
    probe += "/x";
    return validate_manifest_path(probe, false).has_value();
}

Result<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& folder)
{
    return add_context(platform::list_folder(folder),
                       fmt::format("failed to read directory {}", platform::display(folder)));
}

// Regular files below `folder`, links neither followed nor taken.
Result<void> collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files)
{
    QUORL_ASSIGN_OR_RETURN(auto entries, list_folder(folder));
    for (const auto& entry : entries) {
        if (entry.kind == platform::EntryKind::file)
            files.push_back(folder / entry.name);
        else if (entry.kind == platform::EntryKind::folder)
            QUORL_TRY(collect_files(folder / entry.name, files));
    }
    return {};
}

bool is_utf8_name(const std::filesystem::path& name) { return normalize_relative_path({}, name).has_value(); }

} // namespace

bool is_published_path(std::string_view manifest_path)
{
    const std::string lowered = ascii_lowercase(manifest_path);
    if (std::ranges::find(local_state_files, lowered) != local_state_files.end())
        return false;
    if (std::ranges::any_of(leftover_markers,
                            [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; })
        || lowered.ends_with(".old"))
        return false;

    const auto slash = lowered.find('/');
    if (slash == std::string::npos
        && std::ranges::find(top_level_launcher_files, lowered) != top_level_launcher_files.end())
        return true;
    return is_versioned_directory(std::string_view(lowered).substr(0, slash));
}

Result<std::vector<std::filesystem::path>> scan_client_files(const std::filesystem::path& client_root)
{
    std::vector<std::filesystem::path> candidates;
    QUORL_ASSIGN_OR_RETURN(auto top, list_folder(client_root));
    for (const auto& entry : top) {
        // A name that is not UTF-8 can be neither a launcher file nor a
        // versioned directory.
        if (!is_utf8_name(entry.name))
            continue;
        if (entry.kind == platform::EntryKind::file) {
            candidates.push_back(client_root / entry.name);
        } else if (entry.kind == platform::EntryKind::folder && is_versioned_directory(platform::display(entry.name))) {
            QUORL_TRY(collect_files(client_root / entry.name, candidates));
        }
    }

    std::vector<std::filesystem::path> files;
    for (auto& path : candidates) {
        QUORL_ASSIGN_OR_RETURN(auto manifest_path, normalize_relative_path(client_root, path));
        if (is_published_path(manifest_path))
            files.push_back(std::move(path));
    }
    std::ranges::sort(files);
    return files;
}

} // namespace quorl
