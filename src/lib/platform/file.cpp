#include "platform/platform.hpp"

#include <utility>

// The parts of File that are the same on every platform; each backend opens,
// reads, writes and closes.

namespace quorl::platform {

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File::~File() { (void)close(); }

} // namespace quorl::platform
