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

// What the walk finds besides folders: regular files to select from, and the
// rest, which is never followed or taken.
struct Found {
    std::vector<std::filesystem::path> files;
    std::vector<std::pair<std::filesystem::path, LeftOutEntry::Kind>> others;

    void add(const std::filesystem::path& path, platform::EntryKind kind)
    {
        if (kind == platform::EntryKind::file)
            files.push_back(path);
        else
            others.emplace_back(path, kind == platform::EntryKind::link ? LeftOutEntry::Kind::link
                                                                         : LeftOutEntry::Kind::other);
    }
};

// Every entry below `folder` but folders, which are walked.
Result<void> collect_entries(const std::filesystem::path& folder, Found& found)
{
    QUORL_ASSIGN_OR_RETURN(auto entries, list_folder(folder));
    for (const auto& entry : entries) {
        if (entry.kind == platform::EntryKind::folder)
            QUORL_TRY(collect_entries(folder / entry.name, found));
        else
            found.add(folder / entry.name, entry.kind);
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

Result<ClientFiles> scan_client_files(const std::filesystem::path& client_root)
{
    Found found;
    QUORL_ASSIGN_OR_RETURN(auto top, list_folder(client_root));
    for (const auto& entry : top) {
        // A name that is not UTF-8 can be neither a launcher file nor a
        // versioned directory.
        if (!is_utf8_name(entry.name))
            continue;
        if (entry.kind != platform::EntryKind::folder)
            found.add(client_root / entry.name, entry.kind);
        else if (is_versioned_directory(platform::display(entry.name)))
            QUORL_TRY(collect_entries(client_root / entry.name, found));
    }

    ClientFiles client;
    for (auto& path : found.files) {
        QUORL_ASSIGN_OR_RETURN(auto manifest_path, normalize_relative_path(client_root, path));
        if (is_published_path(manifest_path))
            client.files.push_back(std::move(path));
    }
    // Only what the rules would have taken as a file or walked as a folder is
    // worth a word; a name that is not UTF-8 is shown as well as it can be.
    for (const auto& [path, kind] : found.others) {
        auto manifest_path = normalize_relative_path(client_root, path);
        auto shown = manifest_path ? std::move(*manifest_path) : platform::display(path.lexically_relative(client_root));
        if (is_published_path(shown))
            client.left_out.push_back({ std::move(shown), kind });
    }
    std::ranges::sort(client.files);
    std::ranges::sort(client.left_out, {}, &LeftOutEntry::path);
    return client;
}

} // namespace quorl
