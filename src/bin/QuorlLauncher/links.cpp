/*
 * Derives the community addresses from the settings and opens them through Qt's desktop services;
 * registration and donations are fixed paths under site_url, while discord has a setting of its
 * own.
 */
#include "links.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace quorl::launcher {

CommunityLinks community_links(const Settings& settings)
{
    return {
        .site = settings.site_url,
        .registration = settings.site_url + "/registration.php",
        .donations = settings.site_url + "/donations.php",
        .discord = settings.invite_url,
    };
}

void open_url(const std::string& url)
{
    (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

} // namespace quorl::launcher
