#include "updater/patch_memory.hpp"

#include <algorithm>

#include "quorl/platform.hpp"

namespace quorl {

std::optional<PatchMemory::Lease> PatchMemory::take(std::uint64_t size)
{
    if (size == 0 || size > m_budget)
        return std::nullopt;
    const auto wanted = static_cast<std::size_t>(size);
    std::unique_lock lock(m_mutex);
    // The smallest idle block that holds it: the larger ones stay for the
    // larger files.
    auto best = m_idle.end();
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->size >= wanted && (best == m_idle.end() || it->size < best->size))
            best = it;
    }
    if (best != m_idle.end()) {
        Block block = std::move(*best);
        m_idle.erase(best);
        return Lease(this, std::move(block), wanted);
    }
    // Idle blocks too small for it make room for it, largest first.
    std::ranges::sort(m_idle, {}, &Block::size);
    while (m_held + size > m_budget && !m_idle.empty()) {
        m_held -= m_idle.back().size;
        m_idle.pop_back();
    }
    if (m_held + size > m_budget)
        return std::nullopt;
    m_held += size;
    lock.unlock();

    Block block { std::make_unique_for_overwrite<std::byte[]>(wanted), wanted };
    platform::advise_large_buffer(block.bytes.get(), wanted);
    return Lease(this, std::move(block), wanted);
}

void PatchMemory::give_back(Block block)
{
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(block));
}

} // namespace quorl
