/*
 * Resolves a path by recursion towards the root and compares two paths by their display text. Each
 * level either canonicalises an existing path or resolves the parent first and then adds its own
 * name.
 */
#include "core/local_paths.hpp"

#include "core/text.hpp"
#include "quorl/platform.hpp"

namespace quorl {

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path)
{
    if (platform::file_metadata(path))
        return add_context(platform::canonical_path(path),
                           fmt::format("failed to canonicalize {}", platform::display(path)));

    auto parent = path.parent_path();
    // Ends the recursion: a missing bare name such as "a.txt" has an empty parent, and a root is
    // its own parent.
    if (parent.empty() || parent == path)
        return std::unexpected(make_error("path has no parent: {}", platform::display(path)));

    std::filesystem::path absolute_parent;
    if (platform::file_metadata(parent)) {
        QUORL_ASSIGN_OR_RETURN(absolute_parent, platform::canonical_path(parent));
    } else {
        QUORL_ASSIGN_OR_RETURN(absolute_parent, absolute_path(parent));
    }

    auto name = path.filename();
    // The missing tail is appended as it stands, so a "." or ".." here would survive into the
    // result.
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(make_error("path has no final component: {}", platform::display(path)));
    return absolute_parent / name;
}

bool paths_equal(const std::filesystem::path& left, const std::filesystem::path& right)
{
    return ascii_iequals(platform::display(left), platform::display(right));
}

} // namespace quorl
