#include "quorl/error.hpp"

#include "platform/platform.hpp"

namespace quorl {

Error::Error(std::string message)
    : m_message(std::move(message))
{
}

Error::Error(std::string message, Error cause)
    : m_message(std::move(message))
    , m_cause(std::make_shared<const Error>(std::move(cause)))
{
}

std::string Error::chain() const
{
    std::string text = m_message;
    for (const Error* cause = this->cause(); cause; cause = cause->cause()) {
        text += ": ";
        text += cause->message();
    }
    return text;
}

Error Error::context(std::string message) &&
{
    return Error(std::move(message), std::move(*this));
}

Error Error::context(std::string message) const&
{
    return Error(std::move(message), *this);
}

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
