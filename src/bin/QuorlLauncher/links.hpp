#pragma once

#include <string>

#include "settings.hpp"

namespace quorl::launcher {

struct CommunityLinks {
    std::string site;
    std::string registration;
    std::string donations;
    std::string discord;
};

CommunityLinks community_links(const Settings& settings);

// Hands the address to the desktop's default browser; any failure is silent.
void open_url(const std::string& url);

} // namespace quorl::launcher
