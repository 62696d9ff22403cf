// start_game's checks before it asks the system for anything, the same on
// every platform; starting a real program is in test_game*.cpp.

#include <gtest/gtest.h>

#include "quorl/game.hpp"
#include "quorl/platform.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

TEST(StartGame, MissingOrFolderExecutableIsReported)
{
    test::TempDir root;
    const auto executable = root.path() / "system_en" / "l2.exe";
    const auto expected = "game executable not found at " + platform::display(executable);
    auto missing = start_game(root.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), expected);

    std::filesystem::create_directories(executable);
    auto folder = start_game(root.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), expected);
}

} // namespace
} // namespace quorl
