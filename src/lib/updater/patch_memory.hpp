#pragma once

// Memory in which a small file's patch is applied: the player's file read
// into it, the patch, and the file it gives, side by side. A patch applied
// through mapped files pays a page fault for every page of the base, of its
// copy and of the result, and a fault costs more than the byte work around
// it (tenfold on some virtual machines); memory that stays with the run
// faults once. The memory held, in use or kept for reuse, never passes the
// budget: a file that does not fit beside the others takes the mapped way,
// which holds no file on the heap, and nothing waits for room.
//
// Thread contract: any thread; a Lease belongs to one thread at a time and
// must not outlive its PatchMemory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quorl {

class PatchMemory {
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };

public:
    explicit PatchMemory(std::uint64_t budget)
        : m_budget(budget)
    {
    }
    PatchMemory(const PatchMemory&) = delete;
    PatchMemory& operator=(const PatchMemory&) = delete;

    // Given back when destroyed. Its bytes are uninitialised.
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_block(std::move(other.m_block)), m_size(other.m_size)
        {
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease()
        {
            if (m_owner)
                m_owner->give_back(std::move(m_block));
        }
        std::span<std::byte> bytes() const { return { m_block.bytes.get(), m_size }; }

    private:
        friend class PatchMemory;
        Lease(PatchMemory* owner, Block block, std::size_t size)
            : m_owner(owner), m_block(std::move(block)), m_size(size)
        {
        }
        PatchMemory* m_owner;
        Block m_block;
        std::size_t m_size;
    };

    // `size` bytes, or none when they would pass the budget beside what the
    // other leases hold.
    std::optional<Lease> take(std::uint64_t size);

private:
    void give_back(Block block);

    const std::uint64_t m_budget;
    std::mutex m_mutex;
    // Leased and idle blocks together.
    std::uint64_t m_held = 0;
    std::vector<Block> m_idle;
};

} // namespace quorl
