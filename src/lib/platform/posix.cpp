#include "quorl/platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::platform {

namespace {

Error last_error() { return errno_error(errno); }

std::int64_t to_unix_ns(const struct timespec& time)
{
    if (time.tv_sec < 0)
        return 0;
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileMetadata metadata_of(const struct stat& info)
{
    return FileMetadata {
        .size = static_cast<std::uint64_t>(info.st_size),
        .modified_ns = to_unix_ns(info.st_mtim),
        .is_regular_file = S_ISREG(info.st_mode),
        .is_directory = S_ISDIR(info.st_mode),
    };
}

// Closes the descriptor it holds, if any.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
// and reading one for its data. It is cleared once the file is known to be a
// regular one, where it means nothing anyway.
Result<int> open_regular(const std::filesystem::path& path)
{
    Descriptor opened { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) };
    if (opened.fd < 0)
        return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error(std::string(not_regular_file)));
    const int flags = ::fcntl(opened.fd, F_GETFL);
    if (flags < 0 || ::fcntl(opened.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(last_error());
    return opened.release();
}

Result<void> copy_bytes(int input, int output)
{
    // In the kernel first: the bytes are copied once, page cache to page
    // cache, instead of out to a buffer and back. Some file systems and
    // older kernels refuse it before copying anything; those get read and
    // write.
    for (bool first = true;; first = false) {
        const ssize_t count = ::copy_file_range(input, nullptr, output, nullptr, std::size_t { 1 } << 30, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            return {};
        if (count > 0)
            continue;
        if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
            return std::unexpected(last_error());
        break;
    }
    // Not zeroed: every byte written was read first. A copy per file would
    // otherwise clear a megabyte for each small one.
    constexpr std::size_t buffer_size = std::size_t { 1 } << 20;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
    for (;;) {
        const ssize_t count = ::read(input, buffer.get(), buffer_size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(last_error());
        if (count == 0)
            return {};
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(output, buffer.get() + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return std::unexpected(last_error());
            done += written;
        }
    }
}

Result<void> sync_folder(const std::filesystem::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    int result = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (result != 0)
        return std::unexpected(errno_error(saved));
    return {};
}

} // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(last_error());
    return metadata_of(info);
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path)
{
    std::error_code code;
    auto canonical = std::filesystem::canonical(path, code);
    if (code)
        return std::unexpected(os_error(code));
    return canonical;
}

void advise_large_buffer(void* data, std::size_t size)
{
    // Only whole 2 MiB pages inside the buffer can be large ones.
    constexpr std::uintptr_t large_page = 2 << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + large_page - 1) & ~(large_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(large_page - 1);
    if (end > start)
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

namespace {

// A name the system can read (ended by a NUL), kept on the stack: a scan asks
// for 100,000 of them.
class CName {
public:
    explicit CName(std::string_view name)
    {
        if (name.size() < m_buffer.size()) {
            std::copy(name.begin(), name.end(), m_buffer.begin());
            m_buffer[name.size()] = '\0';
        } else {
            m_long.assign(name);
        }
    }
    const char* get() const { return m_long.empty() ? m_buffer.data() : m_long.c_str(); }

private:
    std::array<char, 512> m_buffer;
    std::string m_long;
};

} // namespace

Result<File> Folder::open_read(std::string_view relative) const
{
    int fd = ::openat(static_cast<int>(m_handle), CName(relative).get(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

Result<Folder> Folder::open(const std::filesystem::path& path)
{
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    Folder folder;
    folder.m_handle = fd;
    folder.m_path = path;
    return folder;
}

Folder::Folder(Folder&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
    , m_path(std::move(other.m_path))
{
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (m_handle >= 0)
            ::close(static_cast<int>(m_handle));
        m_handle = std::exchange(other.m_handle, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Folder::~Folder()
{
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

Result<Folder::OpenFile> Folder::open_and_look(std::string_view relative) const
{
    // O_NONBLOCK: opening a FIFO does not wait for its writer; reads of a
    // regular file ignore it.
    int fd = ::openat(static_cast<int>(m_handle), CName(relative).get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(last_error());
    return OpenFile { std::move(file), metadata_of(info) };
}

Result<FileMetadata> Folder::metadata(std::string_view relative) const
{
    struct stat info {};
    if (::fstatat(static_cast<int>(m_handle), CName(relative).get(), &info, 0) != 0)
        return std::unexpected(last_error());
    return metadata_of(info);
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
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code)
        return std::unexpected(os_error(code));
    return path;
}

std::string display(const std::filesystem::path& path) { return path.string(); }

std::string system_error_text(int code) { return std::system_category().message(code); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

Result<File> File::open_read(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

Result<File> File::open_read_regular(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(int fd, open_regular(path));
    return File(fd);
}

Result<File> File::create_write(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

Result<std::size_t> File::read(std::span<std::byte> buffer)
{
    for (;;) {
        ssize_t count = ::read(static_cast<int>(m_handle), buffer.data(),
                               std::min<std::size_t>(buffer.size(), SSIZE_MAX));
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

Result<void> File::write_all(std::span<const std::byte> data)
{
    while (!data.empty()) {
        ssize_t count = ::write(static_cast<int>(m_handle), data.data(),
                                std::min<std::size_t>(data.size(), SSIZE_MAX));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        data = data.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

Result<void> File::sync()
{
    if (::fsync(static_cast<int>(m_handle)) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<void> File::close()
{
    if (m_handle < 0)
        return {};
    int result = ::close(static_cast<int>(std::exchange(m_handle, -1)));
    if (result != 0 && errno != EINTR)
        return std::unexpected(last_error());
    return {};
}

Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target)
{
    QUORL_ASSIGN_OR_RETURN(int fd, open_regular(source));
    Descriptor input { fd };
    // O_EXCL: an existing file, or a link planted in its place, is never written through.
    Descriptor output { ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644) };
    if (output.fd < 0)
        return std::unexpected(last_error());
    // FICLONE shares the data until either side is written (btrfs, XFS, bcachefs);
    // other file systems refuse it, and get a copy.
    Result<void> copied = ::ioctl(output.fd, FICLONE, input.fd) == 0 ? Result<void> {} : copy_bytes(input.fd, output.fd);
    if (::close(output.release()) != 0 && errno != EINTR && copied)
        copied = std::unexpected(last_error());
    if (!copied)
        ::unlink(target.c_str());
    return copied;
}

Result<MappedFile> MappedFile::map_read(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(int fd, open_regular(path));
    Descriptor file { fd };
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(last_error());
    if (static_cast<std::uint64_t>(info.st_size) > SIZE_MAX)
        return std::unexpected(errno_error(EFBIG));
    MappedFile mapped;
    mapped.m_size = static_cast<std::size_t>(info.st_size);
    if (mapped.m_size == 0)
        return mapped;
    // The mapping keeps the file open by itself.
    void* data = ::mmap(nullptr, mapped.m_size, PROT_READ, MAP_SHARED, file.fd, 0);
    if (data == MAP_FAILED)
        return std::unexpected(last_error());
    mapped.m_data = static_cast<std::byte*>(data);
    return mapped;
}

Result<MappedFile> MappedFile::create_write(const std::filesystem::path& path, std::uint64_t size)
{
    if (size > SIZE_MAX || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(errno_error(EFBIG));
    Descriptor file { ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) };
    if (file.fd < 0)
        return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error(std::string(not_regular_file)));
    auto fail = [&](Error error) -> Result<MappedFile> {
        ::close(file.release());
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    };
    MappedFile mapped;
    mapped.m_size = static_cast<std::size_t>(size);
    mapped.m_writable = true;
    if (size > 0) {
        // Blocks reserved now: a full disk is this error, where a sparse
        // file would kill the process with SIGBUS at the first page the
        // disk has no room for.
        if (int code = ::posix_fallocate(file.fd, 0, static_cast<off_t>(size)); code != 0)
            return fail(errno_error(code));
        void* data = ::mmap(nullptr, mapped.m_size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
        if (data == MAP_FAILED)
            return fail(last_error());
        mapped.m_data = static_cast<std::byte*>(data);
    }
    mapped.m_file = file.release();
    return mapped;
}

Result<void> MappedFile::close()
{
    Result<void> result;
    if (m_data && ::munmap(m_data, m_size) != 0)
        result = std::unexpected(last_error());
    if (m_file >= 0 && ::close(static_cast<int>(m_file)) != 0 && errno != EINTR && result)
        result = std::unexpected(last_error());
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
    m_file = -1;
    return result;
}

Result<void> sync_files(const std::filesystem::path& folder, std::span<const std::filesystem::path> files)
{
    if (files.empty())
        return {};
    // One file costs one flush either way; more are cheaper all at once:
    // syncfs commits the file system's journal once for all of them.
    if (files.size() == 1) {
        QUORL_ASSIGN_OR_RETURN(auto file, File::open_read(files.front()));
        return file.sync();
    }
    Descriptor opened { ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (opened.fd < 0)
        return std::unexpected(last_error());
    if (::syncfs(opened.fd) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<void> move_replace_unsynced(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<void> sync_folders(std::span<const std::filesystem::path> folders)
{
    if (folders.size() == 1)
        return sync_folder(folders.front());
    if (folders.empty())
        return {};
    // Many folders cost a journal commit each; their file system's one sync
    // holds them all.
    Descriptor opened { ::open(folders.front().empty() ? "." : folders.front().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (opened.fd < 0)
        return std::unexpected(last_error());
    if (::syncfs(opened.fd) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<void> move_replace(const std::filesystem::path& source,
                          const std::filesystem::path& destination)
{
    // The content must be on the disk before the name points at it, and the
    // folder entry after the rename; otherwise a power cut could leave an
    // empty or stale file under the destination's name.
    {
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(last_error());
        int result = ::fsync(fd);
        int saved = errno;
        ::close(fd);
        if (result != 0)
            return std::unexpected(errno_error(saved));
    }
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return std::unexpected(last_error());
    return sync_folder(destination.parent_path());
}

} // namespace quorl::platform
