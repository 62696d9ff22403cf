/*
 * Lists processes from /proc, kills one by its id and starts a program detached from the caller.
 * The start goes through two forks and a close-on-exec pipe, so the caller learns of a failed exec
 * without becoming the parent of the running program. A Windows executable is handed to Wine when
 * PATH has it; otherwise the file is executed directly.
 */
#include "quorl/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl::platform {

namespace {

// A file that cannot be opened or holds fewer than two bytes fails the read and counts as not a
// Windows program.
bool is_windows_executable(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

std::optional<std::string> find_in_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view folders(path);
    while (!folders.empty()) {
        auto end = folders.find(':');
        auto folder = folders.substr(0, end);
        auto candidate = std::filesystem::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        // The last folder has no colon after it. Going on would remove npos + 1 characters, which
        // wraps to 0, and read the same folder for ever. For "/usr/bin:/bin", end is 8 and
        // dropping 9 characters leaves "/bin".
        if (end == std::string_view::npos)
            break;
        folders.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace

Result<std::vector<ProcessInfo>> list_processes()
{
    std::error_code code;
    std::filesystem::directory_iterator proc("/proc", code);
    if (code)
        return std::unexpected(os_error(code));
    std::vector<ProcessInfo> processes;
    for (const auto& item : proc) {
        auto name = item.path().filename().string();
        // Folders in /proc with all-digit names are processes; the test also means stoul below
        // gets nothing but digits.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "comm" is the name a process shows (ps, top); a Windows program under
        // Wine shows its own file name there.
        std::ifstream comm(item.path() / "comm");
        std::string shown;
        if (!std::getline(comm, shown))
            continue; // gone since the listing
        processes.push_back({ static_cast<std::uint32_t>(std::stoul(name)), shown });
    }
    return processes;
}

Result<void> terminate_process(std::uint32_t id)
{
    if (::kill(static_cast<pid_t>(id), SIGKILL) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

Result<void> start_program_elevated(const std::filesystem::path& executable, const std::filesystem::path& folder)
{
    // A Linux player runs the Windows client through Wine; there is no
    // elevation to ask for.
    std::vector<std::string> arguments;
    if (is_windows_executable(executable)) {
        if (auto wine = find_in_path("wine"))
            arguments.push_back(*wine);
    }
    arguments.push_back(executable.string());
    // argv points into the strings of arguments, which must not grow or change from here until
    // execv.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through the pipe; success closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno_error(errno).context("failed to start l2.exe"));
    pid_t child = ::fork();
    if (child < 0) {
        int saved = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_error(saved).context("failed to start l2.exe"));
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0); // the game is reparented, so nothing waits for it here
        int error = 0;
        if (::chdir(folder.c_str()) != 0)
            error = errno;
        else {
            ::execv(argv[0], argv.data());
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::waitpid(child, nullptr, 0);
    int error = 0;
    // Blocks until the copies of the write end are closed, which is why the parent closes its own
    // first. A successful exec gives 0 bytes; a failed chdir or exec gives one whole int, its
    // errno.
    ssize_t count = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    if (count == sizeof error)
        return std::unexpected(errno_error(error).context("failed to start l2.exe"));
    return {};
}

} // namespace quorl::platform
