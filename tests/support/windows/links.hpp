#pragma once

// Links for tests under Wine, which cannot make one itself: the broker of the
// test servers (test_server_broker.py) makes a symbolic link on the Linux
// side, and Wine shows it to the program as a reparse point, the kind of
// entry a junction is.

#include <filesystem>

namespace quorl::test {

void make_link(const std::filesystem::path& target, const std::filesystem::path& link);

} // namespace quorl::test
