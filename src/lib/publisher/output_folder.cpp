/*
 * Guards the folder a release is written to, then empties and recreates it. Both public steps turn
 * their arguments into absolute paths through absolute_root and compare them component by
 * component before any file is touched. The check of a previous release has to come before the
 * clean, since a release inside the publish root would be gone afterwards. The clean itself runs
 * in a fixed order: refuse bad roots, list what is to go, delete, create. A refusal therefore
 * leaves the disk as it was.
 */
#include <algorithm>
#include <iterator>

#include "core/local_paths.hpp"
#include "publisher/steps.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

// Both sides come from absolute_path; compared as paths_equal compares, so a
// difference of letter case alone never makes two folders look apart.
bool lies_strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    // Whole components are compared, not characters, so /srv/site2 is not taken to lie inside
    // /srv/site. With outer /srv/site and inner /srv/site/client the loop uses up the root, srv
    // and site, and client is left over.
    auto inner_it = inner.begin();
    for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
        if (outer_it->empty() && std::next(outer_it) == outer.end())
            break; // a trailing separator
        if (inner_it == inner.end() || !paths_equal(*inner_it, *outer_it))
            return false;
    }
    // Something must be left over for "strictly": equal paths leave nothing, and a trailing
    // separator on the inner path leaves one empty component, which does not count.
    return std::any_of(inner_it, inner.end(), [](const auto& component) { return !component.empty(); });
}

// absolute_path needs a parent to start from, which a relative name of one
// component lacks ("site"); the working directory is that parent.
Result<std::filesystem::path> absolute_root(const std::filesystem::path& root)
{
    if (root.is_absolute())
        return absolute_path(root);
    QUORL_ASSIGN_OR_RETURN(auto working_directory,
                           add_context(platform::current_directory(),
                                       fmt::format("failed to canonicalize {}", platform::display(root))));
    return absolute_path(working_directory / root);
}

} // namespace

// Only a previous release equal to the publish root or below it is refused. The opposite nesting,
// a publish root inside the previous release, passes.
Result<void> check_previous_release_root(const std::filesystem::path& previous_root,
                                         const std::filesystem::path& publish_root)
{
    QUORL_ASSIGN_OR_RETURN(auto absolute_previous, absolute_root(previous_root));
    QUORL_ASSIGN_OR_RETURN(auto absolute_publish, absolute_root(publish_root));
    if (paths_equal(absolute_previous, absolute_publish) || lies_strictly_inside(absolute_previous, absolute_publish))
        return std::unexpected(make_error("refusing to reuse the previous release {} from the publish root {}, "
                                          "which is emptied first",
                                          platform::display(absolute_previous), platform::display(absolute_publish)));
    // A failed lookup and a path that is no directory end in the same message, so the cause of the
    // lookup's failure is not passed on.
    auto metadata = platform::file_metadata(previous_root);
    if (!metadata || !metadata->is_directory)
        return std::unexpected(make_error("previous release does not exist or is not a directory: {}",
                                          platform::display(previous_root)));
    return {};
}

Result<void> prepare_publish_root(const std::filesystem::path& client_root,
                                  const std::filesystem::path& publish_root,
                                  const std::filesystem::path& cache_path)
{
    QUORL_ASSIGN_OR_RETURN(auto absolute_publish, absolute_root(publish_root));
    QUORL_ASSIGN_OR_RETURN(auto absolute_client, absolute_root(client_root));
    if (paths_equal(absolute_publish, absolute_client) || lies_strictly_inside(absolute_client, absolute_publish))
        return std::unexpected(make_error("refusing to clean publish root {} because it contains the client root {}",
                                          platform::display(absolute_publish),
                                          platform::display(absolute_client)));
    // Counts the root as a component: /srv has two and is refused, /srv/site has three and goes
    // on. This keeps a mistyped short path from emptying a whole top-level folder.
    if (std::distance(absolute_publish.begin(), absolute_publish.end()) < 3 || !absolute_publish.has_parent_path()
        || absolute_publish.parent_path() == absolute_publish)
        return std::unexpected(make_error("refusing to clean unsafe publish root {}", platform::display(absolute_publish)));

    // Every entry is looked at before the first deletion, so a link that leads
    // out of the publish root stops the run with nothing removed at all.
    std::vector<std::filesystem::path> doomed;
    const auto shown_root = platform::display(publish_root);
    QUORL_ASSIGN_OR_RETURN(auto existing, add_context(platform::entry_kind(publish_root),
                                                      fmt::format("failed to read publish root {}", shown_root)));
    // Without an existing publish root there is nothing to list, and doomed stays empty.
    if (existing) {
        QUORL_ASSIGN_OR_RETURN(auto entries, add_context(platform::list_folder(publish_root),
                                                         fmt::format("failed to read publish root {}", shown_root)));
        for (const auto& entry : entries) {
            const auto path = publish_root / entry.name;
            QUORL_ASSIGN_OR_RETURN(auto absolute_entry, absolute_path(path));
            if (!lies_strictly_inside(absolute_entry, absolute_publish))
                return std::unexpected(make_error("refusing to remove path outside publish root: {}",
                                                  platform::display(absolute_entry)));
            // The path as joined is kept, not absolute_entry, which for a link may name what the
            // link leads to.
            doomed.push_back(path);
        }
    }

    // Comes after the last refusal, so a rejected publish root costs no cache either.
    QUORL_TRY(add_context(platform::remove_file(cache_path),
                          fmt::format("failed to remove cache {}", platform::display(cache_path))));
    // A link is removed itself, never what it leads to.
    for (const auto& path : doomed)
        QUORL_TRY(add_context(platform::remove_tree(path), fmt::format("failed to remove {}", platform::display(path))));

    // Cleaning removes the entries but not the root, so this call matters when the root was not
    // there at all. The objects folder went with the other entries and is made anew.
    QUORL_TRY(add_context(platform::create_folders(publish_root), fmt::format("failed to create output {}", shown_root)));
    QUORL_TRY(add_context(platform::create_folders(publish_root / names::objects_folder),
                          "failed to create versionado directory"));
    return {};
}

} // namespace quorl
