// The game process guard and start_game on Windows, with a stand-in l2.exe
// (support/windows/stand_in_game.cpp) that records in ran.txt that it ran.

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <optional>
#include <stdexcept>

#include "quorl/platform.hpp"
#include "quorl/game.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace quorl {
namespace {

using test::TempDir;

const std::filesystem::path stand_in = QUORL_TEST_STAND_IN_GAME;

// A running copy of the stand-in under `name`; terminated with the object if
// the test did not end it.
class StandIn {
public:
    StandIn(const std::filesystem::path& folder, const char* name)
    {
        std::filesystem::create_directories(folder);
        auto program = folder / name;
        std::filesystem::copy_file(stand_in, program);
        std::wstring command = L"\"" + program.native() + L"\" wait";
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              folder.c_str(), &startup, &m_process))
            throw std::runtime_error("cannot start " + platform::display(program));
        ::CloseHandle(m_process.hThread);
    }
    ~StandIn()
    {
        ::TerminateProcess(m_process.hProcess, 1);
        ::WaitForSingleObject(m_process.hProcess, INFINITE);
        ::CloseHandle(m_process.hProcess);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Waits for the end; its exit code.
    DWORD wait_for_exit() const
    {
        EXPECT_EQ(::WaitForSingleObject(m_process.hProcess, 30'000), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }
    bool running() const { return ::WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION m_process {};
};

TEST(WindowsGameProcess, CountsAndTerminatesEveryProcessNamedL2)
{
    TempDir dir;
    auto before = count_game_processes();
    ASSERT_TRUE(before) << before.error().chain();

    // A process is in the system's list from the moment CreateProcess returns.
    StandIn first(dir.path(), "l2.exe");
    StandIn second(dir / "other", "L2.EXE");   // another folder, upper case: counted too
    StandIn bystander(dir.path(), "xl2.exe");  // another name: left alone

    auto during = count_game_processes();
    ASSERT_TRUE(during) << during.error().chain();
    EXPECT_EQ(*during, *before + 2);

    auto terminated = terminate_game_processes();
    ASSERT_TRUE(terminated) << terminated.error().chain();
    EXPECT_EQ(first.wait_for_exit(), 0u); // terminated with exit code 0
    EXPECT_EQ(second.wait_for_exit(), 0u);
    EXPECT_TRUE(bystander.running());

    auto after = count_game_processes();
    ASSERT_TRUE(after) << after.error().chain();
    EXPECT_EQ(*after, *before);
}

TEST(WindowsGameProcess, ProcessThatCannotBeOpenedReportsTheSystemError)
{
    // Process id 0 is the idle process, which OpenProcess refuses with
    // ERROR_INVALID_PARAMETER.
    auto terminated = platform::terminate_process(0);
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().message(), platform::system_error_text(87) + " (os error 87)");
}

TEST(WindowsStartGame, StartsTheExecutableInItsFolder)
{
    TempDir root;
    std::filesystem::create_directories(root / "system_en");
    std::filesystem::copy_file(stand_in, root / "system_en" / "l2.exe");
    auto started = start_game(root.path());
    ASSERT_TRUE(started) << started.error().chain();

    // start_game does not wait; the stand-in's record shows it ran, and where.
    // The first start in a fresh Wine prefix can take many seconds, and the
    // record cannot be opened while the rename that made it still holds it.
    auto record = root / "system_en" / "ran.txt";
    std::optional<std::string> content;
    ASSERT_TRUE(test::wait_until([&] {
        try {
            if (std::filesystem::exists(record))
                content = test::read_file(record);
        } catch (const std::runtime_error&) {
        }
        return content.has_value();
    }, std::chrono::minutes(2)));
    EXPECT_EQ(*content, platform::display(root.path() / "system_en"));
}

TEST(WindowsStartGame, UnrunnableExecutableReportsTheShellExecuteCode)
{
    TempDir root;
    test::write_file(root / "system_en/l2.exe", "not a program");
    auto started = start_game(root.path());
    ASSERT_FALSE(started);
    // ERROR_BAD_FORMAT: the file is no program.
    EXPECT_EQ(started.error().message(), "failed to start l2.exe as administrator, ShellExecuteW code 11");
}

} // namespace
} // namespace quorl
