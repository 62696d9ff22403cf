#pragma once

// URLs on the update site, as text: no parsing, no escaping.

#include <string>
#include <string_view>

namespace quorl {

// Blanks trimmed and a "/" at the end.
std::string normalize_base_url(std::string_view url);
// base and relative joined by exactly one "/".
std::string join_url(std::string_view base, std::string_view relative);
// Whether the site's own address is plain http://, the one case where its
// transfers may be plain HTTP.
bool is_plain_http(std::string_view base_url);

} // namespace quorl
