// The disk-space check before a repair: its sums never wrap, whatever sizes a
// manifest gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quorl/platform.hpp"
#include "updater/disk_space.hpp"
#include "support/files.hpp"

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

} // namespace
} // namespace quorl
