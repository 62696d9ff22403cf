/*
 * Checks the game process guard and start_game on POSIX with real child processes. Copies of
 * /bin/sleep under chosen names stand in for the game, because the guard goes by process name, and
 * the test waits until the system lists each child under its new name before it counts or
 * terminates. The start tests put a shell script, then a file without execute permission, in the
 * executable's place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "quorl/game.hpp"
#include "quorl/platform.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace quorl {
namespace {

using test::TempDir;

TEST(GameProcess, NameMatchesExactlyUpToAsciiCase)
{
    struct Case {
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        { "l2.exe", true },
        { "L2.EXE", true },
        { "L2.exe", true },
        { "xl2.exe", false },
        { "l2.exe ", false }, // nothing is trimmed
        { " l2.exe", false },
        { "l2.ex", false },
        { "system_en\\l2.exe", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_name_equals(c.name), c.matches);
    }
}

// A stand-in game: a copy of `sleep` named l2.exe, so the system lists it by that name.
pid_t start_stand_in(const std::filesystem::path& folder, const char* name)
{
    auto program = folder / name;
    std::filesystem::copy_file("/bin/sleep", program);
    // The child calls nothing but execl and _exit. If exec fails, _exit ends it at once, without
    // running exit handlers or flushing buffers copied from the test program.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), name, "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Until the child has run exec, the system lists it under the test's own name.
bool listed_as(pid_t pid, std::string_view name)
{
    auto processes = platform::list_processes();
    return processes && std::ranges::any_of(*processes, [&](const platform::ProcessInfo& process) {
        return process.id == static_cast<std::uint32_t>(pid) && process.name == name;
    });
}

TEST(GameProcess, CountsAndTerminatesEveryGameProcess)
{
    TempDir dir;
    // The count covers the whole system, so a game already running on the machine would be in it;
    // the test therefore compares with this figure instead of with 2.
    auto before = count_game_processes();
    ASSERT_TRUE(before) << before.error().chain();

    pid_t first = start_stand_in(dir.path(), "l2.exe");
    std::filesystem::create_directory(dir / "other");
    pid_t second = start_stand_in(dir / "other", "L2.EXE");
    pid_t bystander = start_stand_in(dir.path(), "xl2.exe");
    ASSERT_TRUE(test::wait_until([&] {
        return listed_as(first, "l2.exe") && listed_as(second, "L2.EXE") && listed_as(bystander, "xl2.exe");
    }));

    auto during = count_game_processes();
    ASSERT_TRUE(during);
    EXPECT_EQ(*during, *before + 2);

    ASSERT_TRUE(terminate_game_processes());
    int status = 0;
    // Waiting also reaps the child. WIFSIGNALED tells a termination from a sleep that ran out its
    // 60 seconds, which would be a normal exit.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0); // still running
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

TEST(StartGame, StartsTheExecutableInItsFolder)
{
    TempDir root;
    test::write_file(root / "system_en/l2.exe", "#!/bin/sh\npwd > ran.txt\n");
    std::filesystem::permissions(root / "system_en/l2.exe", std::filesystem::perms::owner_all);
    ASSERT_TRUE(start_game(root.path()));
    // start_game does not wait; the shell creates the record before it writes the line.
    const auto record = root / "system_en/ran.txt";
    ASSERT_TRUE(test::wait_until([&] {
        return std::filesystem::exists(record) && test::read_file(record).ends_with("\n");
    }));
    // canonical resolves symbolic links in the temporary folder's path, which the shell does not
    // report when it works out its own folder.
    EXPECT_EQ(test::read_file(record), std::filesystem::canonical(root / "system_en").string() + "\n");
}

TEST(StartGame, UnrunnableExecutableIsReported)
{
    TempDir root;
    test::write_file(root / "system_en/l2.exe", "not a program"); // no execute permission
    auto started = start_game(root.path());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "failed to start l2.exe");
    ASSERT_NE(started.error().cause(), nullptr);
    // Error 13 is EACCES: the system's reason is kept as the cause beneath the general message.
    EXPECT_NE(started.error().cause()->message().find("(os error 13)"), std::string::npos);
}

} // namespace
} // namespace quorl
