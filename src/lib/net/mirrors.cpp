/*
 * Holds the base URLs in one mutex-guarded list, reordered as transfers report failures.
 */
#include "net/mirrors.hpp"

#include <algorithm>

namespace quorl {

Mirrors::Mirrors(std::string site, const std::vector<std::string>& mirrors)
{
    m_order.push_back(normalize_base_url(site));
    for (const auto& mirror : mirrors) {
        auto base = normalize_base_url(mirror);
        if (std::ranges::find(m_order, base) == m_order.end())
            m_order.push_back(std::move(base));
    }
}

std::vector<std::string> Mirrors::order() const
{
    std::lock_guard lock(m_mutex);
    // A copy, so a caller's walk is unaffected when another thread's failed() rotates the list.
    return m_order;
}

void Mirrors::failed(const std::string& base)
{
    std::lock_guard lock(m_mutex);
    // The last place stays where it is: moving it would change nothing.
    auto found = std::ranges::find(m_order, base);
    // The others keep their order: A, B, C becomes B, C, A after A fails; an unknown base changes
    // nothing.
    if (found != m_order.end())
        std::rotate(found, found + 1, m_order.end());
}

} // namespace quorl
