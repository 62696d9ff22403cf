#include "quorl/runtime.hpp"

#include <algorithm>

namespace quorl {

Runtime::Runtime(std::size_t worker_threads)
{
    worker_threads = std::max<std::size_t>(worker_threads, 1);
    m_threads.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

Runtime::~Runtime()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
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
        job();
    }
}

} // namespace quorl
