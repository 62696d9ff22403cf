#pragma once

// URLs of the update site and its mirrors, as text: no parsing, no escaping.
// Which schemes a transfer may use is the HTTP client's rule, held to at
// every request and redirect.

#include <string>
#include <string_view>

#include "quorl/error.hpp"

namespace quorl {

// Blanks trimmed and a "/" at the end.
std::string normalize_base_url(std::string_view url);
// base and relative joined by exactly one "/".
std::string join_url(std::string_view base, std::string_view relative);
// Whether the site's own address is plain http://, the one case where its
// transfers may be plain HTTP.
bool is_plain_http(std::string_view base_url);
// A mirror, as an operator may list it: http:// or https:// and a host.
// Plain HTTP serves only players of a plain HTTP site (a blank site: not
// known here).
Result<void> check_mirror_url(std::string_view mirror, std::string_view site);

} // namespace quorl
