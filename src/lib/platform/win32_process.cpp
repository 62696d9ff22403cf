/*
 * Lists the running processes, ends one by its id and starts a program with elevated rights,
 * turning the failure value of each Win32 call that it checks into a Result error.
 */
#include "quorl/platform.hpp"

#include "platform/win32_error.hpp"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>

namespace quorl::platform {

namespace {

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { ::CloseHandle(handle); }
};

// szExeFile holds at most MAX_PATH code units and may lack its NUL.
std::string exe_name(const PROCESSENTRY32W& entry)
{
    std::size_t length = 0;
    while (length < MAX_PATH && entry.szExeFile[length] != L'\0')
        ++length;
    // WideCharToMultiByte treats a length of 0 as an error, so an empty name returns before it.
    if (length == 0)
        return {};
    // The first call only measures. With an explicit length no NUL is counted: "l2.exe" is 6 units
    // in and 6 bytes out.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, static_cast<int>(length), name.data(), size, nullptr, nullptr);
    return name;
}

} // namespace

Result<std::vector<ProcessInfo>> list_processes()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::unexpected(windows_error(::GetLastError()));
    HandleCloser closer { snapshot };

    std::vector<ProcessInfo> processes;
    PROCESSENTRY32W entry {};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        processes.push_back({ entry.th32ProcessID, exe_name(entry) });
    return processes;
}

Result<void> terminate_process(std::uint32_t id)
{
    // OpenProcess reports failure as null, unlike the snapshot call, which gives
    // INVALID_HANDLE_VALUE.
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process)
        return std::unexpected(windows_error(::GetLastError()));
    HandleCloser closer { process };
    // This starts the termination and does not wait, so success does not mean that the process is
    // already gone.
    if (!::TerminateProcess(process, 0))
        return std::unexpected(windows_error(::GetLastError()));
    return {};
}

Result<void> start_program_elevated(const std::filesystem::path& executable, const std::filesystem::path& folder)
{
    // The returned handle is really a number: above 32 means success, and 5, for one, is an error.
    auto code = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"runas", executable.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL));
    if (code <= 32)
        return std::unexpected(make_error("failed to start l2.exe as administrator, ShellExecuteW code {}",
                                          static_cast<long long>(code)));
    return {};
}

} // namespace quorl::platform
