/*
 * Lists, inspects, creates, links and removes entries through POSIX calls, and locks a folder
 * between processes. Failures come back as values built from errno or an error_code. What readdir,
 * fstatat and the standard library say of an entry ends up as the same EntryKind. A FolderLock
 * owns one descriptor, opened in try_acquire and closed in release.
 */
#include "quorl/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl::platform {

namespace {

// Turns not_found into other as well, so entry_kind has to deal with a missing path before it
// calls this.
EntryKind kind_of(std::filesystem::file_type type)
{
    switch (type) {
    case std::filesystem::file_type::regular: return EntryKind::file;
    case std::filesystem::file_type::directory: return EntryKind::folder;
    case std::filesystem::file_type::symlink: return EntryKind::link;
    default: return EntryKind::other;
    }
}

} // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder)
{
    // readdir's own record of each entry's type, where the file system keeps
    // one, spares an lstat per entry: a client's folders hold 100,000 files.
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return std::unexpected(errno_error(errno));
    // A returned error is built before this destructor runs, so closedir cannot change the errno
    // it reports.
    struct CloseOnExit {
        DIR* listing;
        ~CloseOnExit() { ::closedir(listing); }
    } close_on_exit { listing };

    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end:
        // a zero set before the call tells the two apart.
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (!item) {
            if (errno != 0)
                return std::unexpected(errno_error(errno));
            break;
        }
        // A view into readdir's own buffer, good until the next call; the path made for push_back
        // copies it.
        const std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        EntryKind kind = EntryKind::other;
        switch (item->d_type) {
        case DT_REG: kind = EntryKind::file; break;
        case DT_DIR: kind = EntryKind::folder; break;
        case DT_LNK: kind = EntryKind::link; break;
        case DT_UNKNOWN: {
            struct stat info {};
            if (::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(errno_error(errno));
            kind = S_ISREG(info.st_mode) ? EntryKind::file
                : S_ISDIR(info.st_mode)  ? EntryKind::folder
                : S_ISLNK(info.st_mode)  ? EntryKind::link
                                         : EntryKind::other;
            break;
        }
        default: break;
        }
        entries.push_back({ std::filesystem::path(name), kind });
    }
    // readdir promises no order; sorting by name gives the same list for the same content.
    std::ranges::sort(entries, {}, &FolderEntry::name);
    return entries;
}

Result<std::optional<EntryKind>> entry_kind(const std::filesystem::path& path)
{
    std::error_code code;
    auto status = std::filesystem::symlink_status(path, code);
    // A missing path can set the code as well, so this test comes first: absence is an empty
    // optional, not an error.
    if (status.type() == std::filesystem::file_type::not_found)
        return std::optional<EntryKind>();
    if (code)
        return std::unexpected(os_error(code));
    return kind_of(status.type());
}

Result<void> remove_tree(const std::filesystem::path& path)
{
    // libstdc++ looks at each entry with lstat and unlinks a link itself.
    std::error_code code;
    std::filesystem::remove_all(path, code);
    if (code)
        return std::unexpected(os_error(code));
    return {};
}

Result<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link)
{
    if (::link(existing.c_str(), link.c_str()) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

Result<void> create_private_file(const std::filesystem::path& path, std::span<const std::byte> content)
{
    auto failed = [](int error) { return std::unexpected(errno_error(error)); };
    // O_EXCL: an existing file, or a link planted in its place, is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failed(errno);
    int error = 0;
    for (std::size_t done = 0; done < content.size() && error == 0;) {
        auto written = ::write(fd, content.data() + done, content.size() - done);
        // An interrupted write leaves error at 0 and is tried again. A short one advances done: of
        // 10 bytes with 4 written, the next call starts at byte 4 and asks for 6.
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            done += static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Reached only after this call created the file, so the unlink removes its own partial content
    // and not an older file.
    if (error != 0) {
        ::unlink(path.c_str());
        return failed(error);
    }
    return {};
}

// flock on the folder itself: nothing is written into it, and the kernel
// drops the lock with the last descriptor, whatever ends the process.
Result<std::optional<FolderLock>> FolderLock::try_acquire(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_error(errno));
    // LOCK_NB makes a lock held elsewhere an immediate EWOULDBLOCK, which becomes an empty
    // optional; other failures are errors.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::optional<FolderLock>();
        return std::unexpected(errno_error(error));
    }
    return std::optional<FolderLock>(FolderLock(fd));
}

void FolderLock::release()
{
    // The exchange leaves -1, so a second release, or one on a moved-from lock, closes nothing.
    if (m_handle >= 0)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

} // namespace quorl::platform
