#pragma once

// What the Windows backend's files share: <windows.h> as they include it and
// the error of a GetLastError code.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

#include "quorl/error.hpp"

namespace quorl::platform {

// The system's text and " (os error N)".
inline Error windows_error(DWORD code)
{
    return os_error(std::error_code(static_cast<int>(code), std::system_category()));
}

inline Error last_error() { return windows_error(::GetLastError()); }

} // namespace quorl::platform
