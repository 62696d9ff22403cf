#include "net/url.hpp"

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

} // namespace quorl
