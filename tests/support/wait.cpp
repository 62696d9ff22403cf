/*
 * Runs the condition on the calling thread, sleeping between checks against a deadline fixed on
 * entry.
 */
#include "support/wait.hpp"

#include <thread>

namespace quorl::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so even a zero timeout checks once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace quorl::test
