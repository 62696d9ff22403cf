#include "quorl/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl::platform {

namespace {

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
    auto failed = [](std::error_code code) { return std::unexpected(os_error(code)); };
    std::error_code code;
    std::filesystem::directory_iterator listing(folder, code);
    if (code)
        return failed(code);
    std::vector<FolderEntry> entries;
    for (auto end = std::filesystem::directory_iterator(); listing != end; listing.increment(code)) {
        if (code)
            return failed(code);
        // symlink_status: the entry itself, never what a link leads to.
        auto status = listing->symlink_status(code);
        if (code)
            return failed(code);
        entries.push_back({ listing->path().filename(), kind_of(status.type()) });
    }
    if (code)
        return failed(code);
    std::ranges::sort(entries, {}, &FolderEntry::name);
    return entries;
}

Result<std::optional<EntryKind>> entry_kind(const std::filesystem::path& path)
{
    std::error_code code;
    auto status = std::filesystem::symlink_status(path, code);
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
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            done += static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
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
    if (m_handle >= 0)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

} // namespace quorl::platform
