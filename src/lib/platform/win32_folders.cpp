#include "quorl/platform.hpp"

#include "platform/win32_error.hpp"

#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "quorl/release_names.hpp"

namespace quorl::platform {

namespace {

// Any reparse point is a link here: a symbolic link, a junction or a mount
// point all lead somewhere else, and MinGW's standard library does not tell
// them apart from what they lead to.
EntryKind kind_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::other;
    return EntryKind::file;
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Result<void> remove_entry(const std::filesystem::path& path, EntryKind kind, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD { FILE_ATTRIBUTE_READONLY });
    if (kind == EntryKind::folder) {
        auto entries = list_folder(path);
        if (!entries)
            return std::unexpected(std::move(entries).error());
        for (const auto& entry : *entries) {
            const auto child = path / entry.name;
            DWORD child_attributes = ::GetFileAttributesW(child.c_str());
            if (child_attributes == INVALID_FILE_ATTRIBUTES)
                return std::unexpected(last_error());
            QUORL_TRY(remove_entry(child, entry.kind, child_attributes));
        }
    }
    // A junction or a link to a folder is a folder entry of its own:
    // RemoveDirectoryW removes it and leaves its target alone.
    const bool folder_entry = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    BOOL removed = folder_entry ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!removed && !is_missing(::GetLastError()))
        return std::unexpected(last_error());
    return {};
}

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// A protected access list (nothing inherited) with one entry: full access for
// the user this process runs as.
Result<SecurityDescriptor> owner_only_descriptor()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::unexpected(last_error());
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> user(size);
    const BOOL have_user = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD user_code = ::GetLastError();
    ::CloseHandle(token);
    if (!have_user)
        return std::unexpected(windows_error(user_code));

    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
        return std::unexpected(last_error());
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(last_error());
    return SecurityDescriptor(descriptor);
}

} // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder)
{
    WIN32_FIND_DATAW found {};
    const auto pattern = folder / L"*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    std::vector<FolderEntry> entries;
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.push_back({ std::filesystem::path(name), kind_of(found.dwFileAttributes) });
    } while (::FindNextFileW(search, &found));
    DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES)
        return std::unexpected(windows_error(code));
    std::ranges::sort(entries, {}, &FolderEntry::name);
    return entries;
}

Result<std::optional<EntryKind>> entry_kind(const std::filesystem::path& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_missing(::GetLastError()))
            return std::optional<EntryKind>();
        return std::unexpected(last_error());
    }
    return kind_of(attributes);
}

Result<void> remove_tree(const std::filesystem::path& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_missing(::GetLastError()))
            return {};
        return std::unexpected(last_error());
    }
    return remove_entry(path, kind_of(attributes), attributes);
}

Result<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link)
{
    if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr))
        return std::unexpected(last_error());
    return {};
}

Result<void> create_private_file(const std::filesystem::path& path, std::span<const std::byte> content)
{
    // CREATE_NEW never opens what exists, a planted link included. The file
    // gets an access list of its own that lets the current user alone in,
    // whatever the folder would have it inherit.
    QUORL_ASSIGN_OR_RETURN(auto descriptor, owner_only_descriptor());
    SECURITY_ATTRIBUTES security { sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE };
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    DWORD code = ERROR_SUCCESS;
    for (std::size_t done = 0; done < content.size() && code == ERROR_SUCCESS;) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr))
            code = ::GetLastError();
        done += written;
    }
    if (code == ERROR_SUCCESS && !::FlushFileBuffers(file))
        code = ::GetLastError();
    ::CloseHandle(file);
    if (code != ERROR_SUCCESS) {
        ::DeleteFileW(path.c_str());
        return std::unexpected(windows_error(code));
    }
    return {};
}

// Windows locks files, not folders: a hidden file opened with no sharing,
// which the system deletes when the last handle closes, a killed process's
// included.
Result<std::optional<FolderLock>> FolderLock::try_acquire(const std::filesystem::path& folder)
{
    const auto path = folder / names::run_lock_file;
    // A held lock answers with a sharing (or lock) violation. "Access denied"
    // comes from a folder the user may not write (under Program Files
    // without elevation), and for a moment from a lock file that its holder
    // has just let go and that is still being deleted (another program, a
    // virus scanner say, still had it open): a few short waits tell the two
    // apart, and what stays denied is the error it is.
    constexpr int attempts = 20;
    constexpr DWORD pause_ms = 25;
    for (int attempt = 1;; ++attempt) {
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return std::optional<FolderLock>(FolderLock(reinterpret_cast<std::intptr_t>(file)));
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            return std::optional<FolderLock>();
        if (code != ERROR_ACCESS_DENIED || attempt == attempts)
            return std::unexpected(windows_error(code));
        ::Sleep(pause_ms);
    }
}

void FolderLock::release()
{
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(m_handle, -1)));
}

} // namespace quorl::platform
