/*
 * Gives File, MappedFile and FolderLock single ownership of their handles: a move empties the
 * source, and an assignment lets go of the old handle before it takes the new one. The folder
 * calls turn the standard library's error_code into a Result. Two small services follow: wiping
 * secrets from memory, and a process-wide hook that fault_point calls with the name of a step.
 */
#include "quorl/platform.hpp"

#include <atomic>
#include <utility>

#include <sodium.h>

// What every backend shares: the move operations of File and MappedFile, the
// folder calls that the standard library does the same way everywhere,
// secrets and fault steps.

namespace quorl::platform {

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

File& File::operator=(File&& other) noexcept
{
    // Without this test, a self-move would close the handle and keep only -1.
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

// A destructor cannot report a failed close; a caller that needs to know calls close() itself
// beforehand.
File::~File() { (void)close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_writable(std::exchange(other.m_writable, false))
    , m_file(std::exchange(other.m_file, -1))
    , m_mapping(std::exchange(other.m_mapping, -1))
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        (void)close();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_writable = std::exchange(other.m_writable, false);
        m_file = std::exchange(other.m_file, -1);
        m_mapping = std::exchange(other.m_mapping, -1);
    }
    return *this;
}

MappedFile::~MappedFile() { (void)close(); }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

Result<void> create_folders(const std::filesystem::path& folder)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code)
        return std::unexpected(os_error(code));
    return {};
}

Result<void> remove_file(const std::filesystem::path& path)
{
    std::error_code code;
    // A path that does not exist is no error here, so removing twice succeeds.
    std::filesystem::remove(path, code);
    if (code)
        return std::unexpected(os_error(code));
    return {};
}

Result<void> rename_file(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    std::error_code code;
    std::filesystem::rename(source, destination, code);
    if (code)
        return std::unexpected(os_error(code));
    return {};
}

// A compiler may drop a plain memset of memory that is not read again; sodium_memzero is made to
// stay.
void wipe_secret(std::span<std::byte> secret) { sodium_memzero(secret.data(), secret.size()); }

void wipe_secret(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

namespace {

std::atomic<FaultHook> fault_hook { nullptr };

} // namespace

void set_fault_hook(FaultHook hook) { fault_hook.store(hook); }

void fault_point(std::string_view step)
{
    // Loaded once into a local, so a set_fault_hook(nullptr) from another thread between the test
    // and the call cannot make it null.
    if (auto hook = fault_hook.load(std::memory_order_relaxed))
        hook(step);
}

} // namespace quorl::platform
