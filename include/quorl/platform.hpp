#pragma once

// The only door to the operating system, for the engine and the programs
// alike. One backend per platform (posix*.cpp, win32*.cpp), chosen by CMake;
// nothing else carries platform conditionals. Errors of the file and process
// calls are returned bare (the system's text and " (os error N)"); callers add
// the context that names what they were doing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl::platform {

struct FileMetadata {
    std::uint64_t size = 0;
    // Last-write time in nanoseconds since 1970-01-01 UTC; 0 before 1970.
    std::int64_t modified_ns = 0;
    bool is_regular_file = false;
    bool is_directory = false;
};

// Follows links. One system call.
Result<FileMetadata> file_metadata(const std::filesystem::path& path);

Result<std::filesystem::path> current_directory();
// The absolute path of an existing file with every link resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
Result<std::filesystem::path> executable_path();

// How the platform shows a path in messages (UTF-8; ill-formed parts replaced).
std::string display(const std::filesystem::path& path);

// Whether the stream writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// The system's own description of one of its error codes (errno on POSIX,
// GetLastError on Windows), as UTF-8 without a trailing line break.
std::string system_error_text(int code);

// The error of File::open_read_regular and copy_file for an entry that is
// not a regular file, the same on every platform.
inline constexpr std::string_view not_regular_file = "not a regular file";

// An open file. Move-only; closes itself.
class File {
public:
    // Readable while other processes keep reading, writing or deleting it.
    static Result<File> open_read(const std::filesystem::path& path);
    // As open_read, for a file that must be a regular one (a file of a
    // release tree): anything else, a FIFO or a device included, is refused
    // with not_regular_file and never waited on, where open_read would wait
    // for a FIFO's writer (Windows does not open a folder this way at all).
    // Follows links, as open_read does.
    static Result<File> open_read_regular(const std::filesystem::path& path);
    // Create, or truncate an existing file.
    static Result<File> create_write(const std::filesystem::path& path);
    // An existing file, written at its end.
    static Result<File> open_append(const std::filesystem::path& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // 0 at end of file.
    Result<std::size_t> read(std::span<std::byte> buffer);
    Result<void> write_all(std::span<const std::byte> data);
    // Returns once the content is on the disk.
    Result<void> sync();
    Result<void> close();

private:
    friend class Folder;
    explicit File(std::intptr_t handle) : m_handle(handle) { }
    std::intptr_t m_handle = -1;
};

// An open folder, for looking at many files below it: the folder's own part of
// each path is walked once instead of once per file. Move-only; closes itself.
class Folder {
public:
    static Result<Folder> open(const std::filesystem::path& path);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // `relative`: UTF-8 names joined by "/", none of them "." or ".." (a
    // checked manifest path). Follows links, as file_metadata does.
    Result<FileMetadata> metadata(std::string_view relative) const;
    // The file at `relative`, opened as File::open_read does.
    Result<File> open_read(std::string_view relative) const;
    // The file at `relative`, opened for reading without waiting on anything
    // (a FIFO's writer), with what it is, learnt from the open file rather
    // than from its path: a scan that reads most files it looks at spends
    // one look at a path per file. Read it only if it is a regular file.
    struct OpenFile;
    Result<OpenFile> open_and_look(std::string_view relative) const;

private:
    Folder() = default;
    std::intptr_t m_handle = -1;
    std::filesystem::path m_path;
};

struct Folder::OpenFile {
    File file;
    FileMetadata metadata;
};

// A whole file seen as memory, so that a large file can be read or written
// without holding a copy of it on the heap. Move-only; unmaps and closes
// itself. Another process that shortens a mapped file makes reads past its
// new end fault, so callers map only files of their own folder that the run
// holds (the game folder under its lock) and check what they read.
class MappedFile {
public:
    // The regular file at `path`, read-only (opened as File::open_read_regular
    // opens it). An empty file gives an empty view.
    static Result<MappedFile> map_read(const std::filesystem::path& path);
    // Creates `path` (or truncates it) with exactly `size` bytes, mapped for
    // writing. The disk's room for them is taken at once: a full disk fails
    // here, and leaves no file, instead of faulting at a page written later.
    // What is written is the file's once close() returns, and on the disk
    // once the file is synced (move_replace syncs it): a file that is only
    // checked and renamed is flushed once, not twice.
    static Result<MappedFile> create_write(const std::filesystem::path& path, std::uint64_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return { m_data, m_size }; }
    // Empty for a file mapped by map_read.
    std::span<std::byte> writable() { return m_writable ? std::span<std::byte>(m_data, m_size) : std::span<std::byte>(); }
    // Unmaps and closes; Windows refuses to replace or delete a mapped file.
    Result<void> close();

private:
    MappedFile() = default;
    std::byte* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_writable = false;
    std::intptr_t m_file = -1;
    std::intptr_t m_mapping = -1;
};

// Tells the system that a large buffer, about to be written whole, is best
// backed by large pages: a 30 MB manifest then costs a few dozen page faults
// instead of thousands. A hint only; where there is no such thing it does
// nothing.
void advise_large_buffer(void* data, std::size_t size);

// Moves `source` over `destination` in one step, replacing it, and returns
// once the move is on the disk. Never copies across volumes.
Result<void> move_replace(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// The same work as move_replace for many files, with the disk waited for
// once per step instead of once per file: sync_files puts the content of
// the written and closed `files` on the disk (on POSIX one sync of the file
// system that holds `folder`, elsewhere a flush of each file), then
// move_replace_unsynced moves each of them, then sync_folders puts the
// folders that received them on the disk. A file moved this way is
// complete under its new name whatever happens to the machine after the
// first step; the move itself lasts only once the third step has returned.
Result<void> sync_files(const std::filesystem::path& folder, std::span<const std::filesystem::path> files);
Result<void> move_replace_unsynced(const std::filesystem::path& source, const std::filesystem::path& destination);
// Folders of one volume.
Result<void> sync_folders(std::span<const std::filesystem::path> folders);


// Folders and files by name. Links are never followed where that could reach
// outside the folder a caller works in. Errors are bare, as above.

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> create_folders(const std::filesystem::path& folder);

enum class EntryKind { file, folder, link, other };

struct FolderEntry {
    std::filesystem::path name;
    // A symbolic link, or on Windows any reparse point (a junction
    // included), is a link: never looked through.
    EntryKind kind = EntryKind::other;
};

// The folder's entries without "." and "..", sorted by name.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// What is at `path` itself, without following a link; none when nothing is.
Result<std::optional<EntryKind>> entry_kind(const std::filesystem::path& path);

// Removes the file, link or folder tree at `path`; nothing there is fine. A
// link or junction is removed itself, never what it leads to.
Result<void> remove_tree(const std::filesystem::path& path);

// Removes one file or link; nothing there is fine.
Result<void> remove_file(const std::filesystem::path& path);

// Renames `source` over `destination` on one volume, without waiting for the
// disk (move_replace is the flushed form).
Result<void> rename_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Gives the file `existing` the second name `link`, which must not exist yet.
// Fails across volumes and where the file system has no such links; callers
// copy instead. `existing` should be a regular file: systems disagree about
// whether a symbolic link there is followed.
Result<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// Gives `target`, which must not exist yet, the content of the regular file
// `source` as a file of its own: a copy-on-write clone where the file system
// offers one, else a copy. Never a second name for the same data: a later
// write to either leaves the other as it was. `source` is opened as
// File::open_read_regular opens it. On failure nothing is left at `target`
// (an existing file there is kept).
Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `path` with `content`, readable and writable by its owner alone,
// and returns once it is on the disk. Never replaces anything that exists; on
// failure no file is left behind.
Result<void> create_private_file(const std::filesystem::path& path, std::span<const std::byte> content);

// Overwrites a secret in memory in a way the compiler may not drop as a dead
// store (a plain fill before the memory is freed may vanish).
void wipe_secret(std::span<std::byte> secret);
void wipe_secret(std::string& secret);

// Held by one check at a time on a game folder, across processes and within
// one; released when destroyed or when the process ends, however it ends.
// Leaves nothing behind (on Windows a hidden file that deletes itself on close).
class FolderLock {
public:
    // None when someone else holds the folder's lock.
    static Result<std::optional<FolderLock>> try_acquire(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(std::intptr_t handle) : m_handle(handle) { }
    void release();
    std::intptr_t m_handle = -1;
};

// Named steps of an install, where a test can stop the process at a moment it
// chooses instead of at a random one. The product never sets a hook; a step
// without one costs a relaxed atomic load.
namespace fault_step {
inline constexpr std::string_view after_download = "after download";
inline constexpr std::string_view after_decode = "after decode";
// A patch's base is checked and the patch is about to be applied.
inline constexpr std::string_view before_patch = "before patch";
// The content of a batch of files is on the disk, none of them renamed yet.
inline constexpr std::string_view after_batch_sync = "after batch sync";
inline constexpr std::string_view before_rename = "before rename";
inline constexpr std::string_view after_rename = "after rename";
} // namespace fault_step

using FaultHook = void (*)(std::string_view step);
// Called at every step by the thread that reaches it; nullptr removes it.
void set_fault_hook(FaultHook hook);
void fault_point(std::string_view step);

} // namespace quorl::platform

namespace quorl::platform {

struct ProcessInfo {
    std::uint32_t id = 0;
    // The executable's file name as the system lists it, as UTF-8.
    std::string name;
};

// Every process of the machine, as one snapshot.
Result<std::vector<ProcessInfo>> list_processes();
// Ends the process at once (exit code 0 where the platform lets us choose).
Result<void> terminate_process(std::uint32_t id);
// Starts `executable` in `folder` without waiting for it, asking for
// administrator rights where the platform has them. Messages name the program.
Result<void> start_program_elevated(const std::filesystem::path& executable, const std::filesystem::path& folder);

} // namespace quorl::platform
