#include "updater/running_executable.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/local_paths.hpp"
#include "core/text.hpp"
#include "format/manifest.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// What an entry's folder is on disk, looked at once for all its entries.
struct FolderOnDisk {
    std::optional<std::filesystem::path> canonical;
    // Names of links in the folder, ASCII-lowercased: only a link can lead to
    // the executable under another name.
    std::unordered_set<std::string> links;
};

FolderOnDisk look_at_folder(const std::filesystem::path& folder)
{
    FolderOnDisk seen;
    if (auto canonical = absolute_path(folder))
        seen.canonical = std::move(*canonical);
    if (auto listed = platform::list_folder(folder))
        for (const auto& item : *listed)
            if (item.kind == platform::EntryKind::link)
                seen.links.insert(ascii_lowercase(platform::display(item.name)));
    return seen;
}

// Hands `erase` the test of whether a manifest path is the running
// executable, when there is one to look for.
Result<void> erase_running_executable(const std::filesystem::path& game_root,
                                      const std::function<void(const std::function<bool(std::string_view)>&)>& erase)
{
    auto executable = platform::executable_path();
    if (!executable)
        return {};
    QUORL_ASSIGN_OR_RETURN(auto running, absolute_path(*executable));

    // Canonical forms are compared, however the launcher was started (through
    // a linked folder, or a link with another name). Canonicalising every
    // entry would cost a system call per path component, too much for a
    // client of 100,000 files: each folder is canonicalised and listed once,
    // and only an entry that is a link is canonicalised on its own.
    std::unordered_map<std::string, FolderOnDisk> folders;
    const std::string running_name = platform::display(running.filename());
    const auto running_folder = running.parent_path();
    erase([&](std::string_view path) {
        const auto slash = path.rfind('/');
        const std::string folder_path = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
        const std::string_view name = path.substr(slash + 1);
        auto folder = folders.find(folder_path);
        if (folder == folders.end()) {
            std::optional<std::filesystem::path> on_disk = game_root;
            if (!folder_path.empty()) {
                auto destination = destination_path(game_root, folder_path);
                on_disk = destination ? std::optional(std::move(*destination)) : std::nullopt;
            }
            folder = folders.emplace(folder_path, on_disk ? look_at_folder(*on_disk) : FolderOnDisk {}).first;
        }
        const auto& seen = folder->second;
        if (ascii_iequals(name, running_name) && seen.canonical && paths_equal(*seen.canonical, running_folder))
            return true;
        if (seen.links.empty() || !seen.links.contains(ascii_lowercase(name)))
            return false;
        auto destination = destination_path(game_root, path);
        if (!destination)
            return false;
        auto absolute = absolute_path(*destination);
        return absolute && paths_equal(*absolute, running);
    });
    return {};
}

} // namespace

Result<void> exclude_running_executable(const std::filesystem::path& game_root,
                                        std::vector<ManifestEntry>& entries)
{
    return erase_running_executable(game_root, [&](const std::function<bool(std::string_view)>& is_running) {
        std::erase_if(entries, [&](const ManifestEntry& entry) { return is_running(entry.path); });
    });
}

Result<void> exclude_running_executable(const std::filesystem::path& game_root, Manifest& manifest)
{
    return erase_running_executable(game_root,
                                    [&](const std::function<bool(std::string_view)>& is_running) {
                                        manifest.erase_if(is_running);
                                    });
}

} // namespace quorl
