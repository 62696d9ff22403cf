/*
 * Runs submitted jobs on a fixed set of threads that share one queue. m_mutex guards the queue and
 * the stopping flag, and m_wake tells sleeping workers that one of them changed. Jobs leave the
 * queue in the order they were submitted; stopping drops the waiting ones and lets the running
 * ones finish.
 */
#include "quorl/runtime.hpp"

#include <algorithm>

namespace quorl {

Runtime::Runtime(std::size_t worker_threads)
{
    // With no worker at all, submitted jobs would wait forever.
    worker_threads = std::max<std::size_t>(worker_threads, 1);
    m_threads.reserve(worker_threads);
    try {
        for (std::size_t i = 0; i < worker_threads; ++i)
            m_threads.emplace_back([this] { work(); });
    } catch (...) {
        // The workers wait for m_stopping, not for a stop request: without
        // this, joining them would never return.
        stop();
        throw;
    }
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t worker_threads)
{
    try {
        return std::make_unique<Runtime>(worker_threads);
    } catch (const std::system_error& error) {
        return std::unexpected(make_error("failed to start worker threads: {}", error.what()));
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    // Outside the lock, because a worker needs m_mutex to see the flag and return.
    m_threads.clear(); // joins
}

void Runtime::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void Runtime::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs unlocked, so other workers can take jobs meanwhile and a job may itself call
        // submit().
        job();
    }
}

} // namespace quorl
