#pragma once

// Errors are values: a message plus the chain of causes beneath it. Header
// only, so that every library, the platform layer included, can return them.
// Fallible operations return Result<T>; only a program's main turns an error
// into "Error: ..." and an exit status.

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quorl {

class [[nodiscard]] Error {
public:
    explicit Error(std::string message)
        : m_message(std::move(message))
    {
    }
    Error(std::string message, Error cause)
        : m_message(std::move(message))
        , m_cause(std::make_shared<const Error>(std::move(cause)))
    {
    }

    // The outermost message alone: what a player sees.
    const std::string& message() const noexcept { return m_message; }
    // The error beneath this one, or nullptr.
    const Error* cause() const noexcept { return m_cause.get(); }
    // Every message from the outermost down, joined with ": ".
    std::string chain() const
    {
        std::string text = m_message;
        for (const Error* cause = this->cause(); cause; cause = cause->cause()) {
            text += ": ";
            text += cause->message();
        }
        return text;
    }

    // This error becomes the cause of a new one carrying `message`.
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }
    Error context(std::string message) const& { return Error(std::move(message), *this); }

private:
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
};

template <class T>
using Result = std::expected<T, Error>;

template <class... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args)
{
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An operating-system error as the platform describes it, with
// " (os error N)" after the system's own text. Defined by the platform layer,
// which alone knows how its system words its codes.
Error os_error(std::error_code code);
Error errno_error(int error_number);

// For Result::transform_error: wraps the error in `message`.
inline auto with_context(std::string message)
{
    return [message = std::move(message)](Error error) mutable {
        return std::move(error).context(std::move(message));
    };
}

// The same for g++ 12, whose std::expected has no transform_error yet:
// add_context(open(path), "failed to open ...").
template <class T>
Result<T> add_context(Result<T> result, std::string message)
{
    if (!result)
        return std::unexpected(std::move(result).error().context(std::move(message)));
    return result;
}

} // namespace quorl

#define QUORL_CONCAT_INNER(a, b) a##b
#define QUORL_CONCAT(a, b) QUORL_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, if any.
#define QUORL_TRY(expr)                                                   \
    do {                                                                  \
        if (auto quorl_try_result = (expr); !quorl_try_result)            \
            return std::unexpected(std::move(quorl_try_result).error());  \
    } while (0)

// `lhs` takes the value of `expr`, or the enclosing function returns its error.
#define QUORL_ASSIGN_OR_RETURN(lhs, expr) \
    QUORL_ASSIGN_OR_RETURN_IMPL(QUORL_CONCAT(quorl_result_, __LINE__), lhs, expr)
#define QUORL_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)        \
    auto result = (expr);                                     \
    if (!result)                                              \
        return std::unexpected(std::move(result).error());    \
    lhs = std::move(*result)
