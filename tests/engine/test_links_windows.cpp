// Links and junctions on Windows are never looked through where they could
// lead out of the folder being worked in: the platform layer reports them as
// links, removes them without their targets, and resolves them when asked for
// a canonical path; the publisher neither publishes through them nor cleans
// beyond one. Each link here is a link to a folder, which Wine shows as a
// reparse point, as Windows shows a junction (Wine shows a link to a file as
// the file itself, so those cannot be tried here).

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"
#include "support/files.hpp"
#include "support/windows/links.hpp"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using test::make_link;
using test::read_file;
using test::TempDir;
using test::write_file;

// A folder outside the one under test, whose content must survive.
struct Outside {
    TempDir dir;
    Outside()
    {
        write_file(dir / "precious.txt", "precious");
        write_file(dir / "inner/deep.txt", "deep");
    }
    void expect_intact() const
    {
        EXPECT_EQ(read_file(dir / "precious.txt"), "precious");
        EXPECT_EQ(read_file(dir / "inner/deep.txt"), "deep");
    }
};

TEST(WindowsLinks, SeenAsLinksAndRemovedWithoutTheirTargets)
{
    Outside outside;
    TempDir dir;
    write_file(dir / "file.txt", "f");
    make_link(outside.dir.path(), dir / "folder_link");
    write_file(dir / "tree/sub/b.txt", "b");
    make_link(outside.dir.path(), dir / "tree/sub/out");

    auto listed = platform::list_folder(dir.path());
    ASSERT_TRUE(listed) << listed.error().chain();
    std::vector<std::pair<std::string, EntryKind>> seen;
    for (const auto& entry : *listed)
        seen.emplace_back(platform::display(entry.name), entry.kind);
    const std::vector<std::pair<std::string, EntryKind>> expected {
        { "file.txt", EntryKind::file },
        { "folder_link", EntryKind::link },
        { "tree", EntryKind::folder },
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(platform::entry_kind(dir / "folder_link").value_or(std::nullopt), std::optional(EntryKind::link));

    auto canonical = platform::canonical_path(dir / "folder_link/inner");
    ASSERT_TRUE(canonical) << canonical.error().chain();
    auto outside_inner = platform::canonical_path(outside.dir / "inner");
    ASSERT_TRUE(outside_inner) << outside_inner.error().chain();
    EXPECT_EQ(*canonical, *outside_inner) << "a canonical path goes through the link";

    // Windows removes a junction with RemoveDirectoryW and leaves its target
    // alone. Wine cannot remove a link to a folder that way: it opens the
    // folder the link leads to and fails because that is not empty. Either
    // way nothing beyond the link may go.
    for (const char* name : { "folder_link", "tree" }) {
        SCOPED_TRACE(name);
        auto removed = platform::remove_tree(dir / name);
        if (removed)
            EXPECT_EQ(platform::entry_kind(dir / name).value_or(EntryKind::other), std::nullopt);
        outside.expect_intact();
    }
    EXPECT_EQ(platform::entry_kind(dir / "tree/sub/b.txt").value_or(EntryKind::other), std::nullopt)
        << "what lies in the folder itself goes";
}

TEST(WindowsLinks, ThePublisherNeitherPublishesThroughALinkNorCleansBeyondOne)
{
    Outside outside;
    TempDir client;
    write_file(client / "system_en/l2.exe", "MZ client");
    write_file(client / "Maps/a.unr", "a");
    make_link(outside.dir.path(), client / "Textures");

    auto files = scan_client_files(client.path());
    ASSERT_TRUE(files) << files.error().chain();
    const std::vector<fs::path> expected { client / "Maps/a.unr", client / "system_en/l2.exe" };
    EXPECT_EQ(files->files, expected);
    ASSERT_EQ(files->left_out.size(), 1u);
    EXPECT_EQ(files->left_out[0].path, "Textures");
    EXPECT_EQ(files->left_out[0].kind, LeftOutEntry::Kind::link);

    // A release folder holding a link out of it: cleaning it must stop there.
    TempDir site;
    const auto release = site / "release";
    write_file(release / "old.txt", "old");
    make_link(outside.dir.path(), release / "outside");
    auto config = VersionerConfig::create(client.path(), release);
    config.workers = 2;
    ::_putenv_s(signing_seed_variable, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto summary = run_versioner(config);
    ::_putenv_s(signing_seed_variable, "");
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().chain().starts_with("refusing to remove path outside publish root: "))
        << summary.error().chain();
    outside.expect_intact();
    EXPECT_EQ(read_file(release / "old.txt"), "old");
}

} // namespace
} // namespace quorl
