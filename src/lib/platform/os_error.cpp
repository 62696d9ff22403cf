#include "quorl/platform.hpp"

namespace quorl {

Error os_error(std::error_code code)
{
    // The platform words its own codes: the standard library's text for them
    // is in the ANSI code page on Windows, not UTF-8.
    if (code.category() == std::system_category())
        return make_error("{} (os error {})", platform::system_error_text(code.value()), code.value());
    return make_error("{} (os error {})", code.message(), code.value());
}

Error errno_error(int error_number)
{
    return os_error(std::error_code(error_number, std::generic_category()));
}

} // namespace quorl
