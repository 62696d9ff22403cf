// The path rules on Windows: drive letters, backslashes, a case-insensitive
// disk, and the launcher running from the game root.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "quorl/platform.hpp"
#include "quorl/config.hpp"
#include "format/manifest.hpp"
#include "core/local_paths.hpp"
#include "format/manifest_paths.hpp"
#include "updater/running_executable.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

using test::TempDir;
using test::WorkingDirectory;
using test::write_file;

// Makes a path from null-terminated UTF-8. On Windows a path built from plain char is read in the
// active code page, which could turn the two bytes of É into two other characters; char8_t is read
// as UTF-8 whatever the system's settings.
std::filesystem::path utf8_path(const char* text)
{
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text)));
}

// Roots with a drive letter, with a space and on a network share, each joined with the forward
// slashes of a manifest path.
TEST(WindowsPaths, DestinationUsesBackslashesUnderADriveRoot)
{
    struct Case {
        const char* root;
        const char* manifest_path;
        const char* expected;
    };
    const Case cases[] = {
        { "D:\\game", "system_en/l2.exe", "D:\\game\\system_en\\l2.exe" },
        { "D:\\game\\", "system_en/l2.exe", "D:\\game\\system_en\\l2.exe" }, // a trailing separator adds none
        { "C:\\Program Files\\Client", "Textures/a/b.utx", "C:\\Program Files\\Client\\Textures\\a\\b.utx" },
        { "\\\\server\\share\\game", "QuorlLauncher.exe", "\\\\server\\share\\game\\QuorlLauncher.exe" },
        { "D:\\game", "Maps/\xc3\xa9t\xc3\xa9.unr", "D:\\game\\Maps\\\xc3\xa9t\xc3\xa9.unr" }, // UTF-8 in, UTF-8 shown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest_path);
        auto destination = destination_path(c.root, c.manifest_path);
        ASSERT_TRUE(destination) << destination.error().chain();
        // Compared as text on purpose: on Windows two std::filesystem::path values are equal even
        // if one uses / and the other \, so comparing paths would not notice a slash left over
        // from the manifest.
        EXPECT_EQ(platform::display(*destination), c.expected);
    }
}

// Joining with operator/ drops the left side when the right one names another drive or is
// absolute: "D:\game" / "C:x" gives "C:x". These must therefore be refused before the join, even
// the fourth one, which points inside the root.
TEST(WindowsPaths, SeparatorsAndDrivesInManifestPathsAreRejected)
{
    const char* cases[] = { "system_en\\l2.exe", "C:/x", "C:x", "D:\\game\\system_en\\l2.exe", "\\\\server\\share" };
    for (const char* path : cases) {
        SCOPED_TRACE(path);
        auto destination = destination_path("D:\\game", path);
        ASSERT_FALSE(destination);
        // The std::string is needed because two C strings cannot be added. The path appears in the
        // message exactly as given.
        EXPECT_EQ(destination.error().message(), std::string("invalid manifest path ") + path);
    }
}

// Backslashes go in and forward slashes come out, since that is the form manifest paths have.
TEST(WindowsPaths, RelativePathOfAFileBelowADriveRoot)
{
    auto relative = normalize_relative_path("D:\\client", "D:\\client\\Maps\\Sub\\A.unr");
    ASSERT_TRUE(relative) << relative.error().chain();
    EXPECT_EQ(*relative, "Maps/Sub/A.unr");

    // The folders after the drive match, so only the drive letter tells the two apart.
    auto outside = normalize_relative_path("D:\\client", "E:\\client\\Maps\\A.unr");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "E:\\client\\Maps\\A.unr is not below D:\\client");
}

TEST(WindowsPaths, EqualityFoldsAsciiCaseOnly)
{
    struct Case {
        std::filesystem::path left;
        std::filesystem::path right;
        bool equal;
    };
    // Callers have to bring both paths to one form first, since a separator of the other kind
    // already makes them differ. The last row has É on both sides and still matches C: with c: and
    // game with GAME, so a non-ASCII letter does not switch the folding off.
    const Case cases[] = {
        { "C:\\Game\\QuorlLauncher.exe", "c:\\game\\quorllauncher.EXE", true },
        { "C:\\game\\a", "C:\\game\\a\\", false },  // no normalisation: a trailing separator differs
        { "C:\\game\\a", "C:/game/a", false },      // nor are separators unified
        { utf8_path("C:\\game\\\xc3\x89"), utf8_path("C:\\game\\\xc3\xa9"), false }, // É and é are not folded
        { utf8_path("C:\\game\\\xc3\x89"), utf8_path("c:\\GAME\\\xc3\x89"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::display(c.left) + " vs " + platform::display(c.right));
        EXPECT_EQ(paths_equal(c.left, c.right), c.equal);
    }
}

TEST(WindowsPaths, AbsolutePathAppendsTheMissingTailToTheCanonicalAncestor)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "Real");
    // The temporary folder may be given in its short 8.3 form, while the canonical path has the
    // long names; the expected paths are built on the latter.
    auto canonical_root = std::filesystem::canonical(dir.path());

    // Only "Real" exists, so "missing\file.bin" is carried over without being looked up.
    auto missing = absolute_path(dir.path() / "Real" / "missing" / "file.bin");
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_EQ(platform::display(*missing), platform::display(canonical_root / "Real" / "missing" / "file.bin"));

    write_file(dir.path() / "Real" / "present.bin", "x");
    auto present = absolute_path(dir.path() / "Real" / "present.bin");
    ASSERT_TRUE(present) << present.error().chain();
    EXPECT_EQ(platform::display(*present), platform::display(canonical_root / "Real" / "present.bin"));
}

// Runs the helper program (a copy of it when `as` is given) with the game root
// as argument; its output lists the manifest paths that
// exclude_running_executable kept, one per line.
std::string run_as_launcher(const std::filesystem::path& program, const std::filesystem::path& game_root)
{
    // cmd strips the first and last quote of a line like this, so the whole is wrapped in one
    // extra pair. For D:\a b\x.exe and D:\g the line is ""D:\a b\x.exe" "D:\g"", and what remains
    // after stripping is two separately quoted arguments.
    std::string command = "\"\"" + platform::display(program) + "\" \"" + platform::display(game_root) + "\"\"";
    return test::run_command(command);
}

// The outcome depends on which program is running, so a helper is started as its own process
// instead of calling the function from the test.
TEST(WindowsPaths, RunningLauncherEntryIsRemovedFromItsGameRootOnly)
{
    // Must be defined as the path of the helper program when this file is compiled.
    const std::filesystem::path helper = QUORL_TEST_AS_LAUNCHER;
    TempDir root;
    std::filesystem::copy_file(helper, root / "QuorlLauncher.exe");

    struct Case {
        const char* reason;
        std::filesystem::path program;
        std::filesystem::path game_root;
        const char* kept;
    };
    // Both rows use the same root, which holds a QuorlLauncher.exe. The second starts the helper
    // from its own folder and keeps all three entries, so it is the running program that counts
    // and not the presence of the file. Kept entries stay in their order.
    const Case cases[] = {
        { "running as <root>\\QuorlLauncher.exe: its entry goes, in any letter case", root / "QuorlLauncher.exe",
          root.path(), "Launcher-Secundario.exe\nsystem_en/l2.exe\n" },
        { "started from another folder: nothing is removed", helper, root.path(),
          "quorllauncher.exe\nLauncher-Secundario.exe\nsystem_en/l2.exe\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(run_as_launcher(c.program, c.game_root), c.kept);
    }
}

TEST(WindowsPaths, GameRootIsTheWorkingDirectoryWithTheMarkerElseTheExecutablesFolder)
{
    TempDir client;
    write_file(client / "system_en/l2.exe", "MZ");
    {
        WorkingDirectory cd(client.path());
        auto root = detect_game_root();
        ASSERT_TRUE(root) << root.error().chain();
        // paths_equal does not normalise, so both sides go through absolute_path first; otherwise
        // a short and a long spelling of the same folder would differ.
        EXPECT_TRUE(paths_equal(*absolute_path(*root), *absolute_path(client.path())));
    }

    TempDir folder_marker;
    std::filesystem::create_directories(folder_marker / "system_en/l2.exe"); // a folder does not count
    // Declared after folder_marker and so destroyed before it; keep this order, as Windows will
    // not remove a folder that is still a working directory.
    WorkingDirectory cd(folder_marker.path());
    auto root = detect_game_root();
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_EQ(*root, platform::executable_path()->parent_path());
}

} // namespace
} // namespace quorl
