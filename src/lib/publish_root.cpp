/*
 * Empties the publish root, refusing any folder whose cleaning could reach the client or something
 * outside it, and leaves it holding just a "versionado" folder. prepare_publish_root works in two
 * phases. The first compares absolute paths and gathers the entries to delete, and an error there
 * returns with nothing changed on disk. The second deletes the cache, then the gathered entries,
 * and creates the folders; a failure there returns at once and does not bring back what is already
 * deleted.
 */
#include <algorithm>
#include <iterator>

#include "platform/platform.hpp"
#include "publish_steps.hpp"
#include "quorl/paths.hpp"

namespace quorl {

namespace {

// Both sides come from absolute_path; compared as paths_equal compares, so a
// difference of letter case alone never makes two folders look apart.
bool lies_strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    // Compares whole components, not text, so "/srv/site2" does not lie inside "/srv/site". A path
    // that ends in a separator has an empty last component, which must not be held against a
    // component of inner.
    auto inner_it = inner.begin();
    for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
        if (outer_it->empty() && std::next(outer_it) == outer.end())
            break; // a trailing separator
        if (inner_it == inner.end() || !paths_equal(*inner_it, *outer_it))
            return false;
    }
    // Equal paths leave nothing over, and "/srv/site/" against "/srv/site" leaves one empty
    // component; both give false. "/srv/site/a" leaves "a" and gives true.
    return std::any_of(inner_it, inner.end(), [](const auto& component) { return !component.empty(); });
}

// absolute_path needs a parent to start from, which a relative name of one
// component lacks ("site"); the working directory is that parent.
Result<std::filesystem::path> absolute_root(const std::filesystem::path& root)
{
    std::error_code code;
    auto joined = std::filesystem::absolute(root, code);
    if (code)
        return std::unexpected(
            os_error(code).context(fmt::format("failed to canonicalize {}", platform::display(root))));
    return absolute_path(joined);
}

Error remove_error(std::error_code code, const std::filesystem::path& path)
{
    return os_error(code).context(fmt::format("failed to remove {}", platform::display(path)));
}

} // namespace

Result<void> prepare_publish_root(const std::filesystem::path& client_root,
                                  const std::filesystem::path& publish_root,
                                  const std::filesystem::path& cache_path)
{
    QUORL_ASSIGN_OR_RETURN(auto absolute_publish, absolute_root(publish_root));
    QUORL_ASSIGN_OR_RETURN(auto absolute_client, absolute_root(client_root));
    // The test goes one way: a publish root inside the client root passes, since emptying it
    // leaves the client root itself standing.
    if (paths_equal(absolute_publish, absolute_client) || lies_strictly_inside(absolute_client, absolute_publish))
        return std::unexpected(make_error("refusing to clean publish root {} because it contains the client root {}",
                                          platform::display(absolute_publish),
                                          platform::display(absolute_client)));
    // The root counts as a component: "/srv" has 2 and is refused, "/srv/site" has 3 and passes.
    // On Windows a bare drive root has 2, its name and its root directory.
    if (std::distance(absolute_publish.begin(), absolute_publish.end()) < 3 || !absolute_publish.has_parent_path()
        || absolute_publish.parent_path() == absolute_publish)
        return std::unexpected(make_error("refusing to clean unsafe publish root {}", platform::display(absolute_publish)));

    // Every entry is looked at before the first deletion, so a link that leads
    // out of the publish root stops the run with nothing removed at all.
    std::vector<std::filesystem::path> doomed;
    std::error_code code;
    // symlink_status does not follow a link at publish_root itself. A root that does not exist yet
    // leaves the list empty, and the run goes on to create it.
    if (std::filesystem::exists(std::filesystem::symlink_status(publish_root, code))) {
        std::filesystem::directory_iterator listing(publish_root, code);
        auto read_error = [&] {
            return os_error(code).context(fmt::format("failed to read publish root {}", platform::display(publish_root)));
        };
        if (code)
            return std::unexpected(read_error());
        for (auto end = std::filesystem::directory_iterator(); listing != end; listing.increment(code)) {
            if (code)
                return std::unexpected(read_error());
            QUORL_ASSIGN_OR_RETURN(auto absolute_entry, absolute_path(listing->path()));
            if (!lies_strictly_inside(absolute_entry, absolute_publish))
                return std::unexpected(make_error("refusing to remove path outside publish root: {}",
                                                  platform::display(absolute_entry)));
            // The path is kept as listed, not in its absolute form, so that the deletion acts on
            // the entry's own name.
            doomed.push_back(listing->path());
        }
        // A failed increment makes the iterator equal to the end, which leaves the loop before the
        // check inside it can run. Without this check a listing cut short would pass for a
        // complete one.
        if (code)
            return std::unexpected(read_error());
    }

    // A missing cache is no error to remove. The cache goes first, so if a deletion below fails it
    // is already gone.
    std::filesystem::remove(cache_path, code);
    if (code)
        return std::unexpected(
            os_error(code).context(fmt::format("failed to remove cache {}", platform::display(cache_path))));

    for (const auto& entry : doomed) {
        // An entry may have vanished since the listing. Its status is then not_found, which is no
        // directory, so it goes to remove, which accepts a missing path and clears the code.
        auto status = std::filesystem::symlink_status(entry, code);
        if (code && code != std::errc::no_such_file_or_directory)
            return std::unexpected(remove_error(code, entry));
        // remove_all deletes a link itself, never what it points to.
        if (std::filesystem::is_directory(status))
            std::filesystem::remove_all(entry, code);
        else
            std::filesystem::remove(entry, code);
        if (code)
            return std::unexpected(remove_error(code, entry));
    }

    std::filesystem::create_directories(publish_root, code);
    if (code)
        return std::unexpected(
            os_error(code).context(fmt::format("failed to create output {}", platform::display(publish_root))));
    std::filesystem::create_directories(publish_root / "versionado", code);
    if (code)
        return std::unexpected(os_error(code).context("failed to create versionado directory"));
    return {};
}

} // namespace quorl
