#pragma once

#include <chrono>
#include <functional>

namespace quorl::test {

// Polls `condition` every few milliseconds until it holds or `timeout` has
// passed; whether it held. A test waits for the event itself instead of a
// fixed time that is too long on a fast machine and too short on a loaded one.
// (Tests with a Qt event loop use QTest::qWaitFor, which also runs the loop.)
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace quorl::test
