#include <gtest/gtest.h>

#include <algorithm>


#include <fmt/format.h>

#include "format/manifest_paths.hpp"
#include "updater/find_mismatches.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"

namespace quorl {
namespace {

using test::TempDir;
using test::write_file;

// A scan of more files than one worker takes at a time, so that the looks at
// the files arrive out of order and must still be settled in manifest order.
class ScanTest : public ::testing::Test {
protected:
    static constexpr std::size_t file_count = 1500;

    ScanTest()
    {
        for (std::size_t i = 0; i < file_count; ++i) {
            auto content = fmt::format("file {}", i);
            ManifestEntry entry;
            entry.path = fmt::format("Maps/m{:04}.unr", i);
            entry.size = content.size();
            entry.hash = test::blake3_hex(content);
            entry.object = "versionado/aa/" + entry.hash + ".zst";
            entry.object_hash = std::string(64, 'a');
            write_file(game / entry.path, content);
            entries.push_back(std::move(entry));
        }
    }

    Result<std::vector<ManifestEntry>> scan(std::vector<ProgressEvent>& events)
    {
        auto progress = std::make_shared<const std::function<void(ProgressEvent)>>(
            [&](ProgressEvent event) { events.push_back(std::move(event)); });
        return find_mismatches(runtime, game.path(), entries, progress, 4, *cache);
    }

    static std::vector<std::string> paths_of(const std::vector<ManifestEntry>& list)
    {
        std::vector<std::string> paths;
        for (const auto& entry : list)
            paths.push_back(entry.path);
        return paths;
    }

    TempDir game;
    std::vector<ManifestEntry> entries;
    Runtime runtime { 4 };
    Result<LocalHashCache> cache = LocalHashCache::open(game / ".quorl_cache.sqlite");
};

TEST_F(ScanTest, SettlesEveryFileInManifestOrder)
{
    ASSERT_TRUE(cache) << cache.error().chain();
    std::vector<std::string> expected_by_metadata;
    for (std::size_t i = 0; i < file_count; i += 97) {
        std::filesystem::remove(game / entries[i].path);
        expected_by_metadata.push_back(entries[i].path);
    }
    write_file(game / entries[1234].path, "altered, and longer than before");
    expected_by_metadata.insert(std::ranges::upper_bound(expected_by_metadata, entries[1234].path),
                                entries[1234].path);
    write_file(game / entries[600].path, "file 601"); // same size, other content
    std::string hashed_mismatch = entries[600].path;

    std::vector<ProgressEvent> events;
    auto first = scan(events);
    ASSERT_TRUE(first) << first.error().chain();
    auto expected = expected_by_metadata;
    expected.push_back(hashed_mismatch);
    EXPECT_EQ(paths_of(*first), expected);

    // Every file seen by metadata is reported once, at its own position.
    std::uint64_t last_position = 0;
    std::size_t hashed = 0;
    for (const auto& event : events) {
        if (event.status == status::computing_hash) {
            ++hashed;
            continue;
        }
        ASSERT_EQ(event.status, status::checking_files);
        if (!event.detail)
            continue;
        EXPECT_GT(event.current, last_position);
        EXPECT_EQ(*event.detail, entries[event.current - 1].path);
        last_position = event.current;
    }
    EXPECT_EQ(hashed, file_count - expected_by_metadata.size());

    // With the cache warm, only the file whose cached hash is wrong is hashed
    // again; every other one is reported in order.
    events.clear();
    auto second = scan(events);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(paths_of(*second), expected);
    ASSERT_EQ(events.size(), file_count + 1); // the opening event, then one per file
    for (std::size_t i = 1; i < file_count; ++i) {
        EXPECT_EQ(events[i].status, status::checking_files);
        EXPECT_EQ(events[i].current, i < 601 ? i : i + 1);
    }
    EXPECT_EQ(events.back(), (ProgressEvent { status::computing_hash, hashed_mismatch, 1, 1 }));
}

TEST_F(ScanTest, BadPathDeepInTheListFailsTheScan)
{
    ASSERT_TRUE(cache) << cache.error().chain();
    std::vector<ProgressEvent> events;
    ASSERT_TRUE(scan(events)); // a warm cache: every good file is reported by metadata
    entries[1100].path = "Maps/../escape.unr";
    events.clear();
    auto result = scan(events);
    ASSERT_FALSE(result);
    auto direct = destination_path(game.path(), "Maps/../escape.unr");
    ASSERT_FALSE(direct);
    EXPECT_EQ(result.error().chain(), direct.error().chain());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().current, 1100u); // the files before it were reported, none after
}

// A file with no cache row is opened as it is looked at: what is not a
// regular file must still be judged by what it is. (That the opening never
// waits on a FIFO is the platform's test.)
TEST_F(ScanTest, WhatIsNoRegularFileDiffersOrFailsWithoutARow)
{
    ASSERT_TRUE(cache) << cache.error().chain();
    std::filesystem::remove(game / entries[10].path);
    std::filesystem::create_directories(game / entries[10].path / "inside");
    std::filesystem::remove(game / entries[20].path);
    std::filesystem::create_directory(game / entries[20].path);
    write_file(game / entries[30].path, "file 31"); // same size, other content

    std::vector<ProgressEvent> events;
    auto found = scan(events);
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(paths_of(*found), (std::vector<std::string> { entries[10].path, entries[20].path, entries[30].path }));

    // A warm cache now vouches for every other file; a file changed since,
    // even to the same size, is read again and caught.
    write_file(game / entries[40].path, "file 41");
    auto again = scan(events);
    ASSERT_TRUE(again) << again.error().chain();
    auto paths = paths_of(*again);
    // Those found by hashing come in the order their jobs finished.
    std::sort(paths.begin() + std::min<std::ptrdiff_t>(2, std::ssize(paths)), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string> { entries[10].path, entries[20].path, entries[30].path, entries[40].path }));
}

TEST_F(ScanTest, MissingGameRootMeansEveryFileDiffers)
{
    ASSERT_TRUE(cache) << cache.error().chain();
    std::vector<ProgressEvent> events;
    auto progress = std::make_shared<const std::function<void(ProgressEvent)>>(
        [&](ProgressEvent event) { events.push_back(std::move(event)); });
    auto result = find_mismatches(runtime, game / "not-here", entries, progress, 4, *cache);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->size(), file_count);
}

} // namespace
} // namespace quorl
