#pragma once

// FIFOs in a tree under test, and running code that must not wait on them
// (POSIX tests only). A regression that does wait fails the test instead of
// hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorl::test {

// Replaces whatever is at `path` by a FIFO that nobody writes.
inline void make_fifo(const std::filesystem::path& path)
{
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `work` on a thread of its own. One that has not returned within
// `deadline` fails the test; the FIFOs are then opened for writing and closed
// again until it returns, so that a reader waiting on one sees its end.
template <class Work>
auto finish_despite_fifos(Work work, std::vector<std::filesystem::path> fifos,
                          std::chrono::seconds deadline = std::chrono::seconds(30))
{
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(deadline) == std::future_status::timeout) {
        ADD_FAILURE() << "still waiting after " << deadline.count() << " s, on a FIFO most likely";
        while (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout)
            for (const auto& fifo : fifos)
                if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    ::close(fd);
    }
    return done.get();
}

} // namespace quorl::test
