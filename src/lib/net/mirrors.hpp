#pragma once

// Where a release's files are fetched from: the site that serves its
// objects, then the mirrors its signed index lists. Every transfer starts at
// the first place in the order and moves on when it fails; a place that
// failed goes last for the rest of the run, so that one dead mirror costs
// each repair its timeout once, not every time. Nothing a place sends is
// taken on trust: each transfer holds its bytes to a signed size and digest,
// so a hostile mirror can withhold files but not change them.
//
// Thread contract: one Mirrors per run, shared by its transfers; any thread
// may call any member at once.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/url.hpp"
#include "quorl/error.hpp"

namespace quorl {

class Mirrors {
public:
    // Base URLs, normalised; the same place twice is tried once.
    explicit Mirrors(std::string site, const std::vector<std::string>& mirrors = {});

    // The places in the order to try them now.
    std::vector<std::string> order() const;
    // A transfer from `base` failed: it goes last.
    void failed(const std::string& base);

    // `transfer(place, url)` for `name` below each place in turn, until one
    // succeeds. A cancelled run stops at once. All failing: the last one's
    // error; with mirrors, under a line naming the place.
    template <typename Transfer>
    auto first_success(std::string_view name, const std::atomic<bool>* cancel, Transfer&& transfer)
        -> decltype(transfer(std::string(), std::string()))
    {
        auto places = order();
        for (std::size_t i = 0;; ++i) {
            auto result = transfer(places[i], join_url(places[i], name));
            if (result || (cancel && cancel->load()))
                return result;
            failed(places[i]);
            if (i + 1 == places.size()) {
                if (places.size() == 1)
                    return result;
                return std::unexpected(std::move(result).error().context(
                    fmt::format("{} failed at all {} places, the last {}", name, places.size(), places[i])));
            }
        }
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_order;
};

} // namespace quorl
