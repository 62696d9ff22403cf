#include "updater/running_executable.hpp"

#include <algorithm>

#include "core/local_paths.hpp"
#include "core/text.hpp"
#include "format/manifest.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

Result<void> exclude_running_executable(const std::filesystem::path& game_root,
                                        std::vector<ManifestEntry>& entries)
{
    auto executable = platform::executable_path();
    if (!executable)
        return {};
    QUORL_ASSIGN_OR_RETURN(auto running, absolute_path(*executable));

    // Canonicalising costs a system call per path component, too much for a
    // client of 100,000 files. Only an entry with the executable's file name
    // can be the executable: canonical forms differ from their paths in the
    // folders alone, except for a link, and the rename that installs a file
    // replaces a link without touching what it points to.
    const std::string running_name = platform::display(running.filename());
    std::erase_if(entries, [&](const ManifestEntry& entry) {
        std::string_view name = entry.path;
        name.remove_prefix(name.rfind('/') + 1);
        if (!ascii_iequals(name, running_name))
            return false;
        auto destination = destination_path(game_root, entry.path);
        if (!destination)
            return false;
        auto absolute = absolute_path(*destination);
        return absolute && paths_equal(*absolute, running);
    });
    return {};
}

} // namespace quorl
