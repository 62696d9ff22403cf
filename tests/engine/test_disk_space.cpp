// The disk-space check before a repair: its sums never wrap, whatever sizes a
// manifest gives, and what a repair holds on the disk at its peak, partial
// downloads kept for a later attempt included, stays within its figure.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "quorl/check.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "updater/disk_space.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::TempDir;

constexpr std::uint64_t two_to_63 = std::uint64_t { 1 } << 63;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

struct Sizes {
    std::uint64_t size;
    std::uint64_t object_size;
};

// Files missing from the game folder: each adds its whole size.
std::vector<ManifestEntry> missing_files(const std::vector<Sizes>& sizes)
{
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        entries.push_back({ .path = "Maps/file" + std::to_string(i) + ".unr",
                            .size = sizes[i].size,
                            .object_size = sizes[i].object_size });
    return entries;
}

TEST(DiskSpace, SizesThatWouldWrapAreRefusedNotCountedSmall)
{
    TempDir game;
    const auto folder = platform::display(game.path());
    const auto beyond = "not enough free disk space for the repair in " + folder
        + ": the manifest's sizes add up to more than any disk holds";
    struct Case {
        const char* reason;
        std::vector<Sizes> sizes;
        std::size_t concurrency;
        // The message, or its start where the free space follows.
        std::string message;
    };
    const Case cases[] = {
        { "one file of 2^63 bytes, installed and decoded beside it", { { two_to_63, 6000 } }, 4, beyond },
        { "two files of 2^63 bytes, one at a time", { { two_to_63, 10 }, { two_to_63, 10 } }, 1, beyond },
        { "an object as large as 64 bits can count", { { 1, largest } }, 1, beyond },
        { "objects in flight together", { { 0, two_to_63 }, { 0, two_to_63 } }, 2, beyond },
        // Just below 2^64: rounded up to megabytes, not over the top to 0.
        { "a need just below 2^64 bytes", { { two_to_63 - 2, 0 } }, 1,
          "not enough free disk space for the repair in " + folder + ": it needs 18446744073710 MB, " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto room = require_room_for_repairs(game.path(), missing_files(c.sizes), c.concurrency);
        EXPECT_FALSE(room) << "taken as fitting";
        if (!room) {
            EXPECT_TRUE(room.error().message().starts_with(c.message)) << room.error().message();
        }
    }
}

// A file repaired from a patch holds, while the patch is applied, a copy of
// the player's file it starts from beside the patch and the decoded file:
// the figure counts that copy for each repair in flight that may take a
// patch, and a file offered none costs what it did.
TEST(DiskSpace, APatchsBaseCopyCountsInTheFigure)
{
    TempDir game;
    const auto files = missing_files({ { 10'000'000, 100'000 }, { 4'000'000, 50'000 } });
    auto offer = [](std::uint64_t from_size) {
        return PatchChoice { .lines = { PatchEntry { .path = "", .from_size = from_size } }, .local_hash = {} };
    };
    struct Case {
        const char* reason;
        PatchOffers offers;
        std::size_t concurrency;
        std::uint64_t added;
    };
    const Case cases[] = {
        { "no patch offered", {}, 1, 0 },
        { "the largest repair may start from a copy of 8 MB", { { "Maps/file0.unr", offer(8'000'000) } }, 1,
          8'000'000 },
        // One at a time: the largest repair with its copy is the figure.
        { "a smaller repair whose copy makes it the largest", { { "Maps/file1.unr", offer(9'000'000) } }, 1,
          4'050'000 + 9'000'000 - 10'100'000 },
        { "both in flight, each with its copy",
          { { "Maps/file0.unr", offer(8'000'000) }, { "Maps/file1.unr", offer(3'000'000) } }, 2, 11'000'000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto base = repair_peak_bytes(game.path(), files, c.concurrency);
        const auto with = repair_peak_bytes(game.path(), files, c.concurrency, c.offers);
        ASSERT_TRUE(base && *base && with && *with);
        EXPECT_EQ(**with - **base, c.added);
    }
}

// A fault hook is a plain function: the folder it measures, and the most it
// saw there (the hash cache aside, which the figure leaves out).
std::filesystem::path measured_folder;
std::atomic<std::uint64_t> most_bytes_seen = 0;

std::uint64_t bytes_under(const std::filesystem::path& folder)
{
    std::uint64_t total = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        if (item.is_regular_file() && item.path().filename() != names::hash_cache_file)
            total += item.file_size();
    return total;
}

void measure(std::string_view)
{
    const auto now = bytes_under(measured_folder);
    for (auto seen = most_bytes_seen.load(); now > seen && !most_bytes_seen.compare_exchange_weak(seen, now);) { }
}

// Every transfer is cut at 90 % once, one repair at a time: each leaves a
// partial download for its next attempt while the next repairs run. Measured
// at every install step, the game folder never grows past the figure the
// check compared with the free space. So too where the files come as patches
// from their earlier content: a patch and its object are each cut once, and
// a repair may then hold partials of both.
TEST(DiskSpace, CutTransfersKeepTheRepairWithinItsFigure)
{
    for (const bool patches : { false, true }) {
        SCOPED_TRACE(patches ? "with patches" : "objects only");
        TempDir site;
        TempDir game;
        test::TestRelease release(site.path());
        for (unsigned i = 0; i < 4; ++i) {
            const auto path = fmt::format("Maps/part{}.unr", i);
            auto content = test::random_bytes(1'000'000, 40 + i);
            release.add(path, content);
            // Altered in place: the installed files take no more room than
            // before, so the whole figure is what the temporary folder may hold.
            content[0] = static_cast<char>(content[0] ^ 0xff);
            test::write_file(game / path, content);
            if (patches)
                release.add_patch(path, content);
        }
        release.publish();
        std::string rules;
        auto cut_once = [&](const std::string& name, std::uint64_t size) {
            rules += fmt::format(R"({}{{"path": "/{}", "action": "truncate:{}", "times": 1}})",
                                 rules.empty() ? "" : ", ", name, size * 9 / 10);
        };
        for (const auto& entry : release.client_entries())
            cut_once(entry.object, entry.object_size);
        for (const auto& line : release.patch_lines())
            cut_once(line.patch, line.patch_size);
        test::TestServer server(site.path());
        server.set_rules("[" + rules + "]");
        auto figure = repair_peak_bytes(game.path(), release.client_entries(), 1);
        ASSERT_TRUE(figure && *figure);

        auto config = UpdateConfig::create(game.path(), true);
        config.base_url = server.url();
        config.public_key_hex = release.public_key_hex();
        config.concurrency = 1;
        const auto before = bytes_under(game.path());
        measured_folder = game.path();
        most_bytes_seen = before;
        platform::set_fault_hook(measure);
        Runtime runtime(4);
        auto summary = check_and_repair(runtime, std::move(config), nullptr);
        platform::set_fault_hook(nullptr);
        ASSERT_TRUE(summary) << summary.error().chain();
        EXPECT_EQ(summary->files_repaired, 4u);
        // A cut patch is followed by its object in the same attempt; the
        // next attempt goes on with the patch.
        EXPECT_EQ(summary->files_patched, patches ? 4u : 0u);
        EXPECT_LE(most_bytes_seen - before, **figure);
        if (!patches) {
            // Kept partials fit one round of transfers (one, here): the first
            // goes on where it stopped, the others are fetched again.
            EXPECT_EQ(server.range_requests().size(), 1u);
        }
    }
}

} // namespace
} // namespace quorl
