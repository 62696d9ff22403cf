#include "quorl/platform.hpp"

#include "platform/win32_error.hpp"

#include <io.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

namespace quorl::platform {

namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// FILETIME counts 100 ns ticks since 1601-01-01; 1970 is 11644473600 s later.
std::int64_t to_unix_ns(FILETIME time)
{
    constexpr std::uint64_t ticks_1601_to_1970 = 116444736000000000ULL;
    std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    if (ticks < ticks_1601_to_1970)
        return 0;
    return static_cast<std::int64_t>((ticks - ticks_1601_to_1970) * 100);
}

} // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path)
{
    // CreateFileW follows links, as the other backends' stat does.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info {};
    BOOL ok = ::GetFileInformationByHandle(handle, &info);
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok)
        return std::unexpected(windows_error(code));
    bool is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return FileMetadata {
        .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        .modified_ns = to_unix_ns(info.ftLastWriteTime),
        .is_regular_file = !is_directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0,
        .is_directory = is_directory,
    };
}

// Windows has no call relative to an open folder that is cheaper than the
// whole path: the folder is kept by name.
Result<Folder> Folder::open(const std::filesystem::path& path)
{
    auto metadata = file_metadata(path);
    if (!metadata)
        return std::unexpected(std::move(metadata).error());
    if (!metadata->is_directory)
        return std::unexpected(windows_error(ERROR_DIRECTORY));
    Folder folder;
    folder.m_path = path;
    return folder;
}

Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;
Folder::~Folder() = default;

namespace {

std::filesystem::path below(const std::filesystem::path& folder, std::string_view relative)
{
    std::filesystem::path name(std::u8string_view(reinterpret_cast<const char8_t*>(relative.data()), relative.size()));
    return folder / name.make_preferred();
}

} // namespace

Result<FileMetadata> Folder::metadata(std::string_view relative) const
{
    return file_metadata(below(m_path, relative));
}

// MinGW's std::filesystem::canonical leaves links and junctions as they are;
// the system names the file a handle really reaches.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path)
{
    HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length < name.size())
            break;
        name.resize(length); // too small: the length asked for, its terminator included
    }
    const DWORD code = length == 0 ? ::GetLastError() : ERROR_SUCCESS;
    ::CloseHandle(handle);
    if (code != ERROR_SUCCESS)
        return std::unexpected(windows_error(code));
    name.resize(length);
    // "\\?\C:\..." and "\\?\UNC\server\share\..." back to the usual forms.
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view local = L"\\\\?\\";
    if (name.starts_with(unc))
        return std::filesystem::path(L"\\\\" + name.substr(unc.size()));
    if (name.starts_with(local))
        return std::filesystem::path(name.substr(local.size()));
    return std::filesystem::path(name);
}

// Large pages need a privilege that players' accounts do not have.
void advise_large_buffer(void*, std::size_t) { }

Result<File> Folder::open_read(std::string_view relative) const
{
    return File::open_read(below(m_path, relative));
}

// A folder is not opened this way (no FILE_FLAG_BACKUP_SEMANTICS), and no
// open waits on anything.
Result<Folder::OpenFile> Folder::open_and_look(std::string_view relative) const
{
    QUORL_ASSIGN_OR_RETURN(File file, File::open_read(below(m_path, relative)));
    HANDLE handle = native(file.m_handle);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(handle, &info))
        return std::unexpected(last_error());
    const bool is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_disk_file = ::GetFileType(handle) == FILE_TYPE_DISK;
    FileMetadata metadata {
        .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        .modified_ns = to_unix_ns(info.ftLastWriteTime),
        .is_regular_file = !is_directory && is_disk_file && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0,
        .is_directory = is_directory,
    };
    return OpenFile { std::move(file), metadata };
}

Result<std::filesystem::path> current_directory()
{
    std::error_code code;
    auto path = std::filesystem::current_path(code);
    if (code)
        return std::unexpected(os_error(code));
    return path;
}

Result<std::filesystem::path> executable_path()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::unexpected(last_error());
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// Lone surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                          length, nullptr, nullptr);
    return text;
}

} // namespace

std::string display(const std::filesystem::path& path) { return to_utf8(path.native()); }

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

std::string system_error_text(int code)
{
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                        | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(code), 0,
                                    reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0)
        return "Unknown error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.remove_suffix(1);
    std::string result = to_utf8(text);
    ::LocalFree(buffer);
    return result;
}

namespace {

// Readable while other processes keep reading, writing or deleting it.
Result<HANDLE> open_shared_read(const std::filesystem::path& path, DWORD flags)
{
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    return handle;
}

// Without FILE_FLAG_BACKUP_SEMANTICS a folder is not opened at all; a device
// or pipe reached through its name (CON, NUL) is not a disk file.
Result<HANDLE> open_regular(const std::filesystem::path& path, DWORD flags)
{
    QUORL_ASSIGN_OR_RETURN(HANDLE handle, open_shared_read(path, flags));
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return std::unexpected(Error(std::string(not_regular_file)));
    }
    return handle;
}

} // namespace

Result<File> File::open_read(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(HANDLE handle, open_shared_read(path, FILE_FLAG_SEQUENTIAL_SCAN));
    return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> File::open_read_regular(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(HANDLE handle, open_regular(path, FILE_FLAG_SEQUENTIAL_SCAN));
    return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target)
{
    QUORL_TRY(File::open_read_regular(source));
    // A copy of its own, never a link; the system clones the blocks instead
    // where the volume can. TRUE: an existing target fails and is kept.
    if (::CopyFileW(source.c_str(), target.c_str(), TRUE))
        return {};
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
        ::DeleteFileW(target.c_str());
    return std::unexpected(windows_error(code));
}

Result<File> File::create_write(const std::filesystem::path& path)
{
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> File::open_append(const std::filesystem::path& path)
{
    // FILE_APPEND_DATA alone: every write lands at the end.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<std::size_t> File::read(std::span<std::byte> buffer)
{
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(native(m_handle), buffer.data(), wanted, &count, nullptr))
        return std::unexpected(last_error());
    return static_cast<std::size_t>(count);
}

Result<void> File::write_all(std::span<const std::byte> data)
{
    while (!data.empty()) {
        DWORD count = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!::WriteFile(native(m_handle), data.data(), wanted, &count, nullptr))
            return std::unexpected(last_error());
        data = data.subspan(count);
    }
    return {};
}

Result<void> File::sync()
{
    if (!::FlushFileBuffers(native(m_handle)))
        return std::unexpected(last_error());
    return {};
}

Result<void> File::close()
{
    if (m_handle == -1)
        return {};
    if (!::CloseHandle(native(std::exchange(m_handle, -1))))
        return std::unexpected(last_error());
    return {};
}

namespace {

struct View {
    HANDLE mapping = nullptr;
    void* data = nullptr;
};

// The first `size` bytes of `file`. The length is the caller's, not the
// file's as it is now: a file another process shortened since the caller
// learnt its size fails here (a read-only mapping cannot extend a file)
// instead of faulting where the view runs past it. Once mapped, Windows
// refuses to shorten the file.
Result<View> map_first(HANDLE file, bool writable, std::uint64_t size)
{
    const auto high = static_cast<DWORD>(size >> 32);
    const auto low = static_cast<DWORD>(size & 0xffff'ffffu);
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, high, low, nullptr);
    if (!mapping)
        return std::unexpected(last_error());
    void* data = ::MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    if (!data) {
        Error error = last_error();
        ::CloseHandle(mapping);
        return std::unexpected(std::move(error));
    }
    return View { mapping, data };
}

} // namespace

Result<MappedFile> MappedFile::map_read(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(HANDLE file, open_regular(path, FILE_ATTRIBUTE_NORMAL));
    MappedFile mapped;
    mapped.m_file = reinterpret_cast<std::intptr_t>(file);
    LARGE_INTEGER size {};
    if (!::GetFileSizeEx(file, &size))
        return std::unexpected(last_error());
    mapped.m_size = static_cast<std::size_t>(size.QuadPart);
    // CreateFileMappingW refuses an empty file.
    if (mapped.m_size == 0)
        return mapped;
    QUORL_ASSIGN_OR_RETURN(View view, map_first(file, false, mapped.m_size));
    mapped.m_mapping = reinterpret_cast<std::intptr_t>(view.mapping);
    mapped.m_data = static_cast<std::byte*>(view.data);
    return mapped;
}

Result<MappedFile> MappedFile::create_write(const std::filesystem::path& path, std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        return std::unexpected(windows_error(ERROR_FILE_TOO_LARGE));
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    MappedFile mapped;
    mapped.m_file = reinterpret_cast<std::intptr_t>(file);
    mapped.m_size = static_cast<std::size_t>(size);
    mapped.m_writable = true;
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return std::unexpected(Error(std::string(not_regular_file)));
    auto fail = [&](Error error) -> Result<MappedFile> {
        (void)mapped.close();
        ::DeleteFileW(path.c_str());
        return std::unexpected(std::move(error));
    };
    if (size == 0)
        return mapped;
    // The whole length is allocated now: a full disk is this error, not a
    // fault at the first page of the view it has no room for.
    LARGE_INTEGER end {};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
        return fail(last_error());
    auto view = map_first(file, true, size);
    if (!view)
        return fail(std::move(view).error());
    mapped.m_mapping = reinterpret_cast<std::intptr_t>(view->mapping);
    mapped.m_data = static_cast<std::byte*>(view->data);
    return mapped;
}

Result<void> MappedFile::close()
{
    Result<void> result;
    auto keep_first_failure = [&](BOOL ok) {
        if (!ok && result)
            result = std::unexpected(last_error());
    };
    // Writes through a view reach the file's cache only when flushed; the
    // caller's later FlushFileBuffers (move_replace) then puts them on the
    // disk with the rest of the file, once.
    if (m_data && m_writable)
        keep_first_failure(::FlushViewOfFile(m_data, 0));
    if (m_data)
        keep_first_failure(::UnmapViewOfFile(m_data));
    if (m_mapping != -1)
        keep_first_failure(::CloseHandle(native(m_mapping)));
    if (m_file != -1)
        keep_first_failure(::CloseHandle(native(m_file)));
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
    m_mapping = -1;
    m_file = -1;
    return result;
}

namespace {

// The content reaches the disk before the name does: otherwise a power cut
// may leave a renamed but empty file, which a kept hash cache would call in
// sync.
DWORD flush_file(const std::filesystem::path& path)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    DWORD code = ::FlushFileBuffers(file) ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(file);
    return code;
}

// What a file held open by another program (a virus scanner looking at it,
// the game) answers; such a program usually lets go within a second.
bool may_be_held_open(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// MoveFileExW, with the source flushed first when `flush_source`. A read-only
// destination is made writable for the move (the release decides its
// content), and a file held open for a moment is waited for.
Result<void> move_with_retries(const std::filesystem::path& source, const std::filesystem::path& destination,
                               bool flush_source)
{
    const DWORD attributes = ::GetFileAttributesW(destination.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    const bool is_folder = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool read_only = exists && !is_folder && (attributes & FILE_ATTRIBUTE_READONLY);
    if (read_only)
        ::SetFileAttributesW(destination.c_str(), attributes & ~DWORD { FILE_ATTRIBUTE_READONLY });

    // A scanner may hold the new file as well as the old one.
    constexpr DWORD waits_ms[] = { 50, 100, 200, 400, 800 };
    for (std::size_t attempt = 0;; ++attempt) {
        DWORD code = flush_source ? flush_file(source) : ERROR_SUCCESS;
        if (code == ERROR_SUCCESS
            && ::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        if (code == ERROR_SUCCESS)
            code = ::GetLastError();
        if (is_folder || !may_be_held_open(code) || attempt == std::size(waits_ms)) {
            // The file stays as it was, its attribute included.
            if (read_only)
                ::SetFileAttributesW(destination.c_str(), attributes);
            return std::unexpected(windows_error(code));
        }
        ::Sleep(waits_ms[attempt]);
    }
}

} // namespace

Result<void> move_replace(const std::filesystem::path& source,
                          const std::filesystem::path& destination)
{
    return move_with_retries(source, destination, true);
}

// Windows has no flush of a whole volume for a program without
// administrator rights: each file is flushed, one after the other.
Result<void> sync_files(const std::filesystem::path&, std::span<const std::filesystem::path> files)
{
    for (const auto& file : files) {
        if (DWORD code = flush_file(file); code != ERROR_SUCCESS)
            return std::unexpected(windows_error(code));
    }
    return {};
}

// The sources are on the disk already; MOVEFILE_WRITE_THROUGH returns once
// the move is too, so sync_folders has nothing left to do.
Result<void> move_replace_unsynced(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    return move_with_retries(source, destination, false);
}

Result<void> sync_folders(std::span<const std::filesystem::path>) { return {}; }

} // namespace quorl::platform
