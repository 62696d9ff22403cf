#pragma once

// A run's pool of worker threads. The thread that drives a check hands blocking
// work (hashing, downloading, decoding, installing) to the pool and takes the
// results back one at a time, in completion order, through a CompletionQueue;
// only that thread touches the cache, the counters and the progress callback.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

class Runtime {
public:
    // At least one thread. When the system cannot start them all, the ones
    // started are stopped and joined, and std::system_error is thrown.
    explicit Runtime(std::size_t worker_threads);
    // The same, with that failure as an error value.
    static Result<std::unique_ptr<Runtime>> create(std::size_t worker_threads);
    // Drops queued jobs that have not started and waits for running ones.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Jobs own what they use: capture by value or move.
    void submit(std::function<void()> job);

    std::size_t worker_threads() const { return m_threads.size(); }

private:
    void work();
    void stop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::jthread> m_threads;
};

// Results handed from workers to the one consumer. Shared through a
// shared_ptr, so a job that finishes after its consumer gave up still has
// somewhere to put its result.
template <class T>
class CompletionQueue {
public:
    void push(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_ready.notify_one();
    }

    // Several results with one wake-up of the consumer; empties `values`.
    void push_all(std::vector<T>& values)
    {
        if (values.empty())
            return;
        {
            std::lock_guard lock(m_mutex);
            for (auto& value : values)
                m_items.push_back(std::move(value));
        }
        values.clear();
        m_ready.notify_one();
    }

    // Blocks until at least one result arrives; takes every result waiting,
    // oldest first, so a busy consumer wakes once for many.
    void pop_all(std::deque<T>& into)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty(); });
        if (into.empty()) {
            into.swap(m_items);
            return;
        }
        for (auto& item : m_items)
            into.push_back(std::move(item));
        m_items.clear();
    }

    // Blocks until a result arrives or `timeout` passes.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [&] { return !m_items.empty(); }))
            return std::nullopt;
        T value = std::move(m_items.front());
        m_items.pop_front();
        return value;
    }

    // Blocks until a result arrives.
    T pop()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty(); });
        T value = std::move(m_items.front());
        m_items.pop_front();
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
};

} // namespace quorl
