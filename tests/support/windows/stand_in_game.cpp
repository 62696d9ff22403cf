// A stand-in for the game client, l2.exe: writes its working directory
// (UTF-8) to ran.txt there, so a test sees that it was started and where.
// With the argument "wait" it then stays until it is terminated (at most two
// minutes, so a failed test leaves nothing behind for long).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    wchar_t folder[MAX_PATH * 4];
    DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, folder);
    int size = ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), text.data(), size, nullptr, nullptr);

    // Written beside, then renamed: a test that sees ran.txt sees all of it.
    HANDLE file = ::CreateFileW(L"ran.txt.new", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok || !::MoveFileExW(L"ran.txt.new", L"ran.txt", MOVEFILE_REPLACE_EXISTING))
        return 1;

    if (argc > 1 && std::strcmp(argv[1], "wait") == 0)
        ::Sleep(120'000);
    return 0;
}
