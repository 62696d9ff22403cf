#pragma once

// Objects that cost more to make than to use (a megabyte buffer, a zstd
// context), kept for whichever worker needs one next.
//
// Not thread_local: MinGW's runtime may free a thread's thread_local storage
// before it runs the destructors of the objects in it, so a thread_local that
// owns memory crashes its thread's exit now and then.

#include <memory>
#include <mutex>
#include <vector>

namespace quorl {

template <class T>
class ReusePool {
public:
    struct GiveBack {
        ReusePool* pool;
        void operator()(T* item) const { pool->give_back(std::unique_ptr<T>(item)); }
    };
    using Lease = std::unique_ptr<T, GiveBack>;

    // An idle object, or a new one when every one is in use.
    Lease take()
    {
        std::unique_ptr<T> item;
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                item = std::move(m_idle.back());
                m_idle.pop_back();
            }
        }
        if (!item)
            item = std::make_unique<T>();
        return Lease(item.release(), GiveBack { this });
    }

private:
    void give_back(std::unique_ptr<T> item)
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(item));
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<T>> m_idle;
};

} // namespace quorl
