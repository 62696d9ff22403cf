// Which files of a prepared client belong to a release.

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/platform.hpp"
#include "quorl/paths.hpp"
#include "quorl/versioner.hpp"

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

// Compared with a lowercased path, so entries must be lowercase. They count only for a path
// without a slash; the same name inside a folder goes by the directory rule.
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

Error walk_error(const std::filesystem::path& folder, std::error_code code)
{
    return os_error(code).context(fmt::format("failed to read directory {}", platform::display(folder)));
}

// Regular files below `folder`, links neither followed nor taken.
Result<void> collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files)
{
    // With no options set, a folder that may not be read is an error instead of being skipped, and
    // linked directories are not entered.
    std::error_code code;
    std::filesystem::recursive_directory_iterator walker(folder, std::filesystem::directory_options::none, code);
    if (code)
        return std::unexpected(walk_error(folder, code));
    for (auto end = std::filesystem::recursive_directory_iterator(); walker != end; walker.increment(code)) {
        if (code)
            return std::unexpected(walk_error(folder, code));
        // symlink_status describes the link itself; status() would describe its target and let a
        // linked file pass as a regular one.
        auto status = walker->symlink_status(code);
        if (code)
            return std::unexpected(walk_error(walker->path(), code));
        if (std::filesystem::is_regular_file(status))
            files.push_back(walker->path());
    }
    // A failed increment can leave the walker equal to `end`, which stops the loop before the
    // check inside it sees the code. Without this test a half-read tree would pass for a complete
    // one.
    if (code)
        return std::unexpected(walk_error(folder, code));
    return {};
}

bool is_utf8_name(const std::filesystem::path& name) { return normalize_relative_path({}, name).has_value(); }

} // namespace

// Exclusions come before the directory rule, so "system_en/Option.ini" is refused by name whatever
// its folder is. Everything is matched on the lowercased path, which is why the tables above are
// in lowercase.
bool is_published_path(std::string_view manifest_path)
{
    const std::string lowered = ascii_lowercase(manifest_path);
    if (std::ranges::find(local_state_files, lowered) != local_state_files.end())
        return false;
    // Markers match anywhere in the path, folder names included, so ".bak" also drops "a.bak2".
    // ".old" counts only at the end: "a.old.ini" is kept by this test.
    if (std::ranges::any_of(leftover_markers,
                            [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; })
        || lowered.ends_with(".old"))
        return false;

    const auto slash = lowered.find('/');
    if (slash == std::string::npos
        && std::ranges::find(top_level_launcher_files, lowered) != top_level_launcher_files.end())
        return true;
    // "system_en/a.ini" has its slash at 9 and is judged by "system_en". Without a slash, substr
    // takes the whole name, so a loose file is judged as if it were a directory name.
    return is_versioned_directory(std::string_view(lowered).substr(0, slash));
}

// Gathers candidates first, entering only versioned directories, then filters them by manifest
// path. An error anywhere fails the scan; no partial list is returned.
Result<std::vector<std::filesystem::path>> scan_client_files(const std::filesystem::path& client_root)
{
    std::vector<std::filesystem::path> candidates;
    std::error_code code;
    std::filesystem::directory_iterator top(client_root, code);
    if (code)
        return std::unexpected(walk_error(client_root, code));
    for (auto end = std::filesystem::directory_iterator(); top != end; top.increment(code)) {
        if (code)
            return std::unexpected(walk_error(client_root, code));
        auto status = top->symlink_status(code);
        if (code)
            return std::unexpected(walk_error(top->path(), code));
        // A name that is not UTF-8 can be neither a launcher file nor a
        // versioned directory.
        const auto name = top->path().filename();
        if (!is_utf8_name(name))
            continue;
        // Top-level files are taken here whatever their name; is_published_path decides on them
        // below.
        if (std::filesystem::is_regular_file(status)) {
            candidates.push_back(top->path());
        } else if (std::filesystem::is_directory(status) && is_versioned_directory(platform::display(name))) {
            QUORL_TRY(collect_files(top->path(), candidates));
        }
    }
    if (code)
        return std::unexpected(walk_error(client_root, code));

    std::vector<std::filesystem::path> files;
    for (auto& path : candidates) {
        // A path that can't be normalized fails the whole scan here, whereas at the top level such
        // a name was just skipped.
        QUORL_ASSIGN_OR_RETURN(auto manifest_path, normalize_relative_path(client_root, path));
        if (is_published_path(manifest_path))
            files.push_back(std::move(path));
    }
    // Directory iteration has no promised order; sorting gives the same list for the same tree.
    std::ranges::sort(files);
    return files;
}

} // namespace quorl
