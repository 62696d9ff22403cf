#pragma once

// How much of the repairs runs at once, from a run's `concurrency`. A small
// file's transfer mostly waits for the network, so many more transfers are in
// flight than there are cores (over HTTP/2 they share one connection);
// decoding, patching and hashing keep a core busy, so no more of them run at
// once than `concurrency` and the cores allow; and a repair whose verified
// file waits for its batched install keeps its place until it is in place,
// with what it holds in the temporary folder (disk_space.hpp bounds that).
// A concurrency of 1 keeps one repair at a time, start to end: a run that asks
// for it wants its repairs in order.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace quorl {

struct RepairLimits {
    // Repairs downloading at once: the threads that wait for transfers.
    std::size_t transfers = 1;
    // Repairs decoding, patching or hashing at once.
    std::size_t working = 1;
    // Repairs started and not yet installed.
    std::size_t started = 1;
};

inline RepairLimits repair_limits(std::size_t concurrency)
{
    if (concurrency <= 1)
        return {};
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return {
        .transfers = concurrency * 8,
        .working = std::min(concurrency, cores),
        .started = concurrency * 256,
    };
}

// The places among the repairs decoding, patching or hashing. A repair that
// finds none sleeps until one is given back. Not std::counting_semaphore:
// libstdc++'s spins and yields before it sleeps, and with dozens of transfer
// threads waiting for a place that spinning took a tenth of a two-core
// machine from the repairs that held one.
//
// Thread contract: any thread.
class WorkingPlaces {
public:
    explicit WorkingPlaces(std::size_t places)
        : m_free(places)
    {
    }
    WorkingPlaces(const WorkingPlaces&) = delete;
    WorkingPlaces& operator=(const WorkingPlaces&) = delete;

    void acquire()
    {
        std::unique_lock lock(m_mutex);
        m_given_back.wait(lock, [this] { return m_free > 0; });
        --m_free;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_free;
        }
        m_given_back.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_given_back;
    std::size_t m_free;
};

} // namespace quorl
