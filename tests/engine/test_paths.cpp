/*
 * Checks the rules that tie manifest paths to files on disk: which paths are accepted, where they
 * land below the game root, and how a disk path is turned back into a manifest path. Tables pair
 * an input with the exact message expected, so a changed wording fails here too. Other cases cover
 * links, finding the game root, joining URLs and dropping the manifest entry of the program that
 * is running. That last part depends on the process itself, so one test copies this binary and
 * starts the copy to run another test inside it. The working directory is also shared by the whole
 * process, which is why the tests that change it do so through a scoped object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cstdlib>

#include "core/local_paths.hpp"
#include "format/manifest.hpp"
#include "format/manifest_paths.hpp"
#include "net/url.hpp"
#include "quorl/config.hpp"
#include "quorl/platform.hpp"
#include "support/files.hpp"
#include "updater/running_executable.hpp"

namespace quorl {
namespace {

using test::TempDir;
using test::WorkingDirectory;
using test::write_file;

// The form of a path is judged before its folder: "C:/x" is outside the versioned folders too, yet
// its row expects "invalid manifest path".
TEST(ManifestPath, ValidationTable)
{
    struct Case {
        const char* path;
        // True lifts only the rule about the top-level folder. "versionado/ab/cd.zst" fails with
        // false and passes with true, while "versionado/../cd.zst" fails even with true.
        bool any_top_level;
        const char* error; // nullptr: valid
    };
    // A hex escape takes in every hex digit after it, so a row with \x must go on with a character
    // that is not one, as the "t" after \xa9 does. The bytes C2 B9 are a superscript one, which
    // Windows accepts as the digit of a device name, so that row is refused like COM1.
    const Case cases[] = {
        { "system_en/l2.exe", false, nullptr },
        { "SYSTEM_EN/L2.EXE", false, nullptr },          // directories compare ASCII-case-insensitively
        { "Textures/a/b.utx", false, nullptr },
        { "Maps", false, nullptr },                       // a bare versioned folder passes
        { "QuorlLauncher.exe", false, nullptr },
        { "launcher-secundario.EXE", false, nullptr },
        { "other/x.txt", false, "path is outside versioned directories: other/x.txt" },
        { "readme.txt", false, "path is outside versioned directories: readme.txt" },
        { "l2.exe", false, "path is outside versioned directories: l2.exe" },
        { "system_en/QuorlLauncher.exe/x", false, nullptr },
        { "", false, "invalid manifest path " },
        { "/system_en/a", false, "invalid manifest path /system_en/a" },
        { "\\system_en\\a", false, "invalid manifest path \\system_en\\a" },
        { "system_en\\a", false, "invalid manifest path system_en\\a" },
        { "C:/x", false, "invalid manifest path C:/x" },
        { "system_en//a", false, "invalid manifest path system_en//a" },
        { "system_en/a/", false, "invalid manifest path system_en/a/" },
        { "system_en/./a", false, "invalid manifest path system_en/./a" },
        { "system_en/../a", false, "invalid manifest path system_en/../a" },
        { "versionado/ab/cd.zst", false, "path is outside versioned directories: versionado/ab/cd.zst" },
        { "versionado/ab/cd.zst", true, nullptr },       // object names take any top level
        { "versionado/../cd.zst", true, "invalid manifest path versionado/../cd.zst" },
        { "Maps/\x01/b", false, "invalid manifest path Maps/\x01/b" }, // control characters
        { "Maps/a\x7f", true, "invalid manifest path Maps/a\x7f" },
        { "Maps/\xc3\xa9t\xc3\xa9.unr", false, nullptr }, // no other character is restricted
        // Names Windows reads as another file: trailing dots and spaces, devices.
        { "system_en/l2.exe.", false, "invalid manifest path system_en/l2.exe." },
        { "system_en /l2.exe", false, "invalid manifest path system_en /l2.exe" },
        { "Maps/NUL", false, "invalid manifest path Maps/NUL" },
        { "Maps/con.unr", false, "invalid manifest path Maps/con.unr" },
        { "versionado/Com7 .zst", true, "invalid manifest path versionado/Com7 .zst" },
        { "Maps/LPT1.a.b", false, "invalid manifest path Maps/LPT1.a.b" },
        { "Maps/com\xc2\xb9.unr", false, "invalid manifest path Maps/com\xc2\xb9.unr" },
        { "Maps/LONGNA~1.UNR", false, "invalid manifest path Maps/LONGNA~1.UNR" }, // a short name
        { "TEXTUR~1/a.utx", true, "invalid manifest path TEXTUR~1/a.utx" },
        { "Maps/longname~1.unr", false, nullptr },         // too long for a short name
        { "Maps/a~b.unr", false, nullptr },
        { "Maps/~1.unr", false, nullptr },
        { "Maps/.hidden", false, nullptr },                // a leading dot is a name
        { "Maps/console.unr", false, nullptr },            // a device name only as the whole base
        { "Maps/COM10", false, nullptr },
        { "Maps/a.b c", false, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = validate_manifest_path(c.path, c.any_top_level);
        if (!c.error) {
            EXPECT_TRUE(result) << result.error().chain();
        } else {
            // Stops the whole test when a bad path was accepted, as there would be no error to
            // read on the next line.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

// Only the text of the paths matters here: the test creates no folder at /games/root.
TEST(ManifestPath, DestinationStaysUnderRoot)
{
    auto destination = destination_path("/games/root", "system_en/sub/l2.exe");
    ASSERT_TRUE(destination);
    EXPECT_EQ(*destination, std::filesystem::path("/games/root/system_en/sub/l2.exe"));

    // The path is refused by the same rule and message as in the table above, rather than being
    // resolved to a place outside the root.
    auto rejected = destination_path("/games/root", "system_en/../../etc/passwd");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "invalid manifest path system_en/../../etc/passwd");
}

// The opposite direction of destination_path: a path on disk becomes the slash-separated form a
// manifest uses.
TEST(RelativePath, NormalizesBelowRoot)
{
    auto relative = normalize_relative_path("/root/client", "/root/client/Maps/Sub/A.unr");
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, "Maps/Sub/A.unr");

    // The one case here that also expects a cause: the message names both paths, and the
    // underlying error stays attached to it.
    auto outside = normalize_relative_path("/root/client", "/root/other/a");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "/root/other/a is not below /root/client");
    EXPECT_NE(outside.error().cause(), nullptr);

    // The root itself lies below nothing, and an empty string could not serve as a manifest path,
    // so it is an error rather than an empty result.
    auto empty = normalize_relative_path("/root/client", "/root/client");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty relative path for /root/client");

    // Collapsed, this would be /root/client/x, which is inside the root. It is still refused, so
    // ".." is not resolved on the caller's behalf.
    auto dots = normalize_relative_path("/root/client", "/root/client/Maps/../x");
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().message(), "unsupported relative path component in /root/client/Maps/../x");

    // The byte FF occurs in no valid UTF-8 text. The message carries it unchanged, so the expected
    // string holds the raw byte as well.
    auto bad_utf8 = normalize_relative_path("/root", "/root/Maps/\xff.unr");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().message(), "path is not valid UTF-8: /root/Maps/\xff.unr");
}

TEST(AbsolutePath, CanonicalisesDeepestExistingAncestor)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder may itself be reached through a link, so the expected paths start from
    // its canonical form; dir.path() could differ from the result on such a system.
    auto canonical_root = std::filesystem::canonical(dir.path());

    // Nothing exists from "missing" on. The deepest part that does, dir/link, resolves to real,
    // and "missing/file.bin" is then appended as it stands.
    auto missing = absolute_path(dir / "link/missing/file.bin");
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_EQ(*missing, canonical_root / "real/missing/file.bin");

    // When the whole path exists there is no tail to append, but the link in the middle must still
    // be resolved.
    write_file(dir / "real/present.bin", "x");
    auto present = absolute_path(dir / "link/present.bin");
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, canonical_root / "real/present.bin");
}

TEST(PathsEqual, IgnoresAsciiCaseOnly)
{
    // Compares the text only, without looking at the disk: on a case-sensitive system these could
    // be two files, but the game's paths follow Windows rules.
    EXPECT_TRUE(paths_equal("/Game/QuorlLauncher.exe", "/game/quorllauncher.EXE"));
    EXPECT_FALSE(paths_equal("/game/a", "/game/a/"));
    EXPECT_FALSE(paths_equal("/game/\xc3\x89", "/game/\xc3\xa9")); // non-ASCII letters are not folded
}

// Runs inside a copy of this binary named QuorlLauncher.exe, started by the
// test below with the game root in the environment.
TEST(RunningExecutable, CopyRunningAsTheLauncherDropsItsOwnEntry)
{
    // Unset in an ordinary run of the suite, where this binary does not stand in for the launcher
    // and the check would mean nothing.
    const char* root = std::getenv("QUORL_TEST_LAUNCHER_ROOT");
    if (!root)
        GTEST_SKIP() << "started by RunningExecutable.RemovedOnlyWhenItIsTheDestination";
    // Only the first entry leads to the running copy, and in another letter case. The second is a
    // different name in the root; the third has the same file name but in a subfolder, so
    // comparing file names alone would wrongly drop it.
    std::vector<ManifestEntry> entries {
        { .path = "quorllauncher.exe" },
        { .path = "Launcher-Secundario.exe" },
        { .path = "system_en/QuorlLauncher.exe" },
    };
    ASSERT_TRUE(exclude_running_executable(root, entries));
    // Must stop the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "Launcher-Secundario.exe");
    EXPECT_EQ(entries[1].path, "system_en/QuorlLauncher.exe");
}

TEST(RunningExecutable, RemovedOnlyWhenItIsTheDestination)
{
    auto executable = platform::executable_path();
    ASSERT_TRUE(executable);

    // Started from elsewhere: nothing is removed.
    std::vector<ManifestEntry> entries { { .path = "QuorlLauncher.exe" }, { .path = "Maps/a.unr" } };
    // With this root the launcher entry would land beside the test binary, which runs under
    // another name, so neither entry leads to the running file.
    ASSERT_TRUE(exclude_running_executable(executable->parent_path(), entries));
    EXPECT_EQ(entries.size(), 2u);

    // Running as <root>/QuorlLauncher.exe: its entry goes, in any letter case.
    TempDir root;
    std::filesystem::copy_file(*executable, root / "QuorlLauncher.exe");
    // The filter keeps the child to the one test; without it the child would run this test too and
    // start further copies. Single quotes hold paths with spaces together for the shell.
    auto command = fmt::format("QUORL_TEST_LAUNCHER_ROOT='{}' '{}' --gtest_filter={} >/dev/null 2>&1",
                               root.path().string(), (root / "QuorlLauncher.exe").string(),
                               "RunningExecutable.CopyRunningAsTheLauncherDropsItsOwnEntry");
    // GoogleTest also exits with 0 when a test is skipped or the filter matches none. The variable
    // and test name in the command must therefore stay in step with the test above, or this passes
    // without checking anything.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Here the test binary runs in place and a link in the game root leads back to it. Comparing the
// spelling of the paths would miss that; replacing such an entry would still write to the running
// file.
TEST(RunningExecutable, ExcludedWhenALinkLeadsToIt)
{
    auto executable = platform::executable_path();
    ASSERT_TRUE(executable);
    const std::string name = executable->filename().string();
    struct Case {
        const char* reason;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string excluded;
    };
    // In the first row the link is the file itself; in the second it is the folder, so "Maps/"
    // plus the binary's own name reaches the running program.
    const Case cases[] = {
        { "started through a link named as the launcher",
          [&](const auto& root) { std::filesystem::create_symlink(*executable, root / "QuorlLauncher.exe"); },
          "QuorlLauncher.exe" },
        { "a linked folder holds it",
          [&](const auto& root) { std::filesystem::create_directory_symlink(executable->parent_path(), root / "Maps"); },
          "Maps/" + name },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new root for each row: a link left by the first would make the second lose two
        // entries.
        TempDir root;
        c.prepare(root.path());
        // Both candidates are listed in both rows, so the row that does not link a candidate also
        // shows that it is kept.
        std::vector<ManifestEntry> entries {
            { .path = "QuorlLauncher.exe" }, { .path = "Maps/" + name }, { .path = "Maps/a.unr" }, { .path = "system_en/l2.exe" },
        };
        ASSERT_TRUE(exclude_running_executable(root.path(), entries));
        std::vector<std::string> kept;
        for (const auto& entry : entries)
            kept.push_back(entry.path);
        // Together with the next check this proves that exactly one entry went and that it was the
        // expected one.
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(std::ranges::find(kept, c.excluded), kept.end());
    }
}

TEST(Urls, NormalizeAndJoin)
{
    // Outer spaces are trimmed and a slash is added only if the end has none: "site/root//" keeps
    // both of its slashes, and blank text becomes "/".
    EXPECT_EQ(normalize_base_url("  site/root/  "), "site/root/");
    EXPECT_EQ(normalize_base_url("site/root"), "site/root/");
    EXPECT_EQ(normalize_base_url(""), "/");
    EXPECT_EQ(normalize_base_url("   "), "/");
    EXPECT_EQ(normalize_base_url("site/root//"), "site/root//");

    // Exactly one slash ends up at the joint, however many the base ends with, and whether or not
    // the name starts with one.
    EXPECT_EQ(join_url("site/root/", "/files.txt"), "site/root/files.txt");
    EXPECT_EQ(join_url("site/root///", "a/b"), "site/root/a/b");
    EXPECT_EQ(join_url("site/root", "a"), "site/root/a");
}

TEST(GameRoot, WorkingDirectoryWithMarkerWins)
{
    TempDir client;
    write_file(client / "system_en/l2.exe", "MZ");
    {
        // Lives only in this block, so it is gone before the second half sets a working directory
        // of its own.
        WorkingDirectory cd(client.path());
        auto root = detect_game_root();
        ASSERT_TRUE(root);
        // Both sides are made canonical because the system may report the working directory with
        // links resolved.
        EXPECT_EQ(std::filesystem::canonical(*root), std::filesystem::canonical(client.path()));
    }

    TempDir folder_marker;
    std::filesystem::create_directories(folder_marker / "system_en/l2.exe"); // a folder does not count
    WorkingDirectory cd(folder_marker.path());
    auto root = detect_game_root();
    ASSERT_TRUE(root);
    // With no marker file in the working directory, the folder of the running program is the
    // answer, even though nothing there was checked for a marker.
    EXPECT_EQ(*root, platform::executable_path()->parent_path());
}

TEST(Config, LauncherDefaults)
{
    auto config = UpdateConfig::create("/game", true);
    EXPECT_EQ(config.game_root, std::filesystem::path("/game"));
    EXPECT_EQ(config.concurrency, 4u);
    EXPECT_TRUE(config.full_check);
    EXPECT_EQ(config.max_attempts, 3);
    EXPECT_FALSE(config.base_url.empty());
    // The ending that normalize_base_url produces.
    EXPECT_EQ(config.base_url.back(), '/');
}

} // namespace
} // namespace quorl
