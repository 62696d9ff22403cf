/*
 * Builds the starting configuration from build settings and the caller's choices, and finds the
 * game folder, trying the working directory before the launcher's own folder.
 */
#include "quorl/config.hpp"

#include "net/url.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

UpdateConfig UpdateConfig::create(std::filesystem::path game_root, bool full_check)
{
    UpdateConfig config;
    config.game_root = std::move(game_root);
    // The same host serves the community pages and the update files.
    config.base_url = normalize_base_url(build_settings::site_url);
    config.full_check = full_check;
    config.accept_unpinned_manifests = build_settings::accept_unpinned_manifests;
    return config;
}

Result<std::filesystem::path> detect_game_root()
{
    QUORL_ASSIGN_OR_RETURN(auto working_directory, platform::current_directory());
    auto marker = platform::file_metadata(working_directory / names::game_folder / names::game_executable);
    // A directory with the executable's name does not count. Without a match, the launcher's
    // folder is returned without looking for the game in it.
    if (marker && marker->is_regular_file)
        return working_directory;

    QUORL_ASSIGN_OR_RETURN(auto executable, platform::executable_path());
    auto parent = executable.parent_path();
    // A bare file name has an empty parent, and a root path is its own parent.
    if (parent.empty() || parent == executable)
        return std::unexpected(Error("launcher executable has no parent directory"));
    return parent;
}

} // namespace quorl
