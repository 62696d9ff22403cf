/*
 * Small text helpers for base URLs and a check for configured mirrors. The helpers fix only blanks
 * and slashes at the ends. check_mirror_url first finds a host behind a known scheme, then refuses
 * odd characters, then compares the mirror's scheme with the site's.
 */
#include "net/url.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quorl {

std::string normalize_base_url(std::string_view url)
{
    std::string normalized(trim_blanks(url));
    if (normalized.empty() || normalized.back() != '/')
        normalized += '/';
    return normalized;
}

std::string join_url(std::string_view base, std::string_view relative)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += relative;
    return url;
}

bool is_plain_http(std::string_view base_url)
{
    return ascii_iequals(trim_blanks(base_url).substr(0, 7), "http://");
}

Result<void> check_mirror_url(std::string_view mirror, std::string_view site)
{
    const auto address = trim_blanks(mirror);
    const bool https = ascii_iequals(address.substr(0, 8), "https://");
    const auto host = https ? address.substr(8) : is_plain_http(address) ? address.substr(7) : std::string_view();
    if (host.empty() || host.front() == '/')
        return std::unexpected(make_error("invalid mirror {}: expected an http:// or https:// URL", mirror));
    // File names are joined to it: a query, a fragment or a blank would
    // send every request somewhere else.
    const auto odd = std::ranges::find_if(address, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // blanks.
        return c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
    });
    if (odd != address.end())
        return std::unexpected(make_error(
            "invalid mirror {}: a base URL holds no query, fragment, blank or control character", mirror));
    const bool site_known = !trim_blanks(site).empty();
    if (!https && site_known && !is_plain_http(site))
        return std::unexpected(make_error(
            "invalid mirror {}: plain HTTP, while the site is not; players would refuse every transfer from it",
            mirror));
    return {};
}

} // namespace quorl
