// The worker pool and the completion queue, held to the promises of
// quorl/runtime.hpp with jobs that wait at gates the test opens, so that what
// runs when is decided by the test and not by the scheduler.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "quorl/runtime.hpp"
#include "support/wait.hpp"

namespace quorl {
namespace {

using test::wait_until;

class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// Opens the gate when the test ends, failed assertions included, before the
// pool that waits for its jobs is destroyed: declared after the pool.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Runs its action when destroyed: shows when a job's function object is dropped.
struct OnDestroy {
    std::function<void()> action;
    ~OnDestroy() { action(); }
};

TEST(Runtime, RunsOneJobPerWorkerAtATimeAndEveryJobOnce)
{
    const int job_count = 12;
    Gate gate;
    std::atomic<int> started = 0;
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    auto done = std::make_shared<CompletionQueue<int>>();
    Runtime runtime(3);
    OpenOnExit open_on_exit { gate };
    EXPECT_EQ(runtime.worker_threads(), 3u);

    for (int i = 0; i < job_count; ++i)
        runtime.submit([&, done, i] {
            int now = ++running;
            for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) { }
            ++started;
            gate.wait();
            --running;
            done->push(i);
        });
    ASSERT_TRUE(wait_until([&] { return started >= 3; }));
    // Every worker is held at the gate: a fourth job could start only on a
    // fourth thread.
    EXPECT_FALSE(wait_until([&] { return started > 3; }, std::chrono::milliseconds(100)));

    gate.open();
    std::vector<int> results;
    for (int i = 0; i < job_count; ++i)
        results.push_back(done->pop());
    std::ranges::sort(results);
    std::vector<int> expected(job_count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(peak.load(), 3);
}

TEST(Runtime, AskedForNoWorkersStillHasOne)
{
    Runtime runtime(0);
    EXPECT_EQ(runtime.worker_threads(), 1u);
    auto done = std::make_shared<CompletionQueue<int>>();
    runtime.submit([done] { done->push(7); });
    EXPECT_EQ(done->pop(), 7);
}

TEST(Runtime, DestructionDropsQueuedJobsAndWaitsForRunningOnes)
{
    Gate gate;
    std::atomic<bool> running_started = false;
    std::atomic<bool> running_finished = false;
    std::atomic<bool> queued_ran = false;
    std::atomic<bool> queued_dropped = false;
    std::atomic<bool> destroyed = false;
    auto runtime = std::make_unique<Runtime>(1);
    OpenOnExit open_before_the_pool_goes { gate };

    runtime->submit([&] {
        running_started = true;
        gate.wait();
        running_finished = true;
    });
    {
        auto marker = std::make_shared<OnDestroy>([&] { queued_dropped = true; });
        runtime->submit([&, marker] { queued_ran = true; });
    } // the queued job now holds the marker's last reference
    ASSERT_TRUE(wait_until([&] { return running_started.load(); }));

    std::jthread destroyer([&] {
        runtime.reset();
        destroyed = true;
    });
    OpenOnExit open_before_the_join { gate };
    ASSERT_TRUE(wait_until([&] { return queued_dropped.load(); }));
    EXPECT_FALSE(destroyed); // the running job still holds it
    gate.open();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(running_finished);
    EXPECT_FALSE(queued_ran);
}

TEST(CompletionQueue, ResultsArriveInCompletionOrder)
{
    // Submitted as 0, 1, 2; each finishes only after the one before it in
    // `finish_order`.
    const std::vector<int> finish_order { 2, 0, 1 };
    std::mutex mutex;
    std::condition_variable turn_changed;
    std::size_t turn = 0;
    auto done = std::make_shared<CompletionQueue<int>>();
    Runtime runtime(3);
    for (int job = 0; job < 3; ++job)
        runtime.submit([&, done, job] {
            std::unique_lock lock(mutex);
            turn_changed.wait(lock, [&] { return finish_order[turn] == job; });
            done->push(job);
            ++turn;
            turn_changed.notify_all();
        });

    std::vector<int> popped;
    for (int i = 0; i < 3; ++i)
        popped.push_back(done->pop());
    EXPECT_EQ(popped, finish_order);
}

TEST(CompletionQueue, EveryResultOfManyProducersIsDeliveredOnce)
{
    const int job_count = 400;
    auto done = std::make_shared<CompletionQueue<int>>();
    Runtime runtime(4);
    for (int i = 0; i < job_count; i += 4)
        runtime.submit([done, i] {
            done->push(i);
            std::vector<int> batch { i + 1, i + 2, i + 3 };
            done->push_all(batch);
        });

    std::vector<int> times_seen(job_count, 0);
    std::deque<int> taken;
    int received = 0;
    while (received < job_count) {
        done->pop_all(taken);
        for (int value : taken)
            ++times_seen.at(static_cast<std::size_t>(value));
        received += static_cast<int>(taken.size());
        taken.clear();
    }
    EXPECT_EQ(std::ranges::count(times_seen, 1), job_count);
}

TEST(CompletionQueue, PopAllTakesEverythingWaitingOldestFirst)
{
    CompletionQueue<int> queue;
    queue.push(1);
    std::vector<int> batch { 2, 3 };
    queue.push_all(batch);
    EXPECT_TRUE(batch.empty());
    queue.push(4);

    std::deque<int> taken;
    queue.pop_all(taken);
    EXPECT_EQ(taken, (std::deque<int> { 1, 2, 3, 4 }));

    // What the consumer has not handled yet stays in front.
    taken = { 0 };
    queue.push(5);
    queue.push(6);
    queue.pop_all(taken);
    EXPECT_EQ(taken, (std::deque<int> { 0, 5, 6 }));

    queue.push(7);
    queue.push(8);
    EXPECT_EQ(queue.pop(), 7);
    EXPECT_EQ(queue.pop(), 8);
}

} // namespace
} // namespace quorl
