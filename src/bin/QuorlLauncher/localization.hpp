#pragma once

// Status keys travel as fixed Portuguese texts without accents and become the
// selected language's words only when applied to the window.

#include <optional>
#include <string>
#include <string_view>

namespace quorl::launcher {

inline constexpr int language_count = 6;

// 0 PT-BR, 1 EN-US, 2 UA, 3 RU, 4 PT-PT, 5 ES; anything else is 0.
int normalize_language_index(int index);

// The key's text in the language, or the key itself when it is no known key.
std::string localize_status_key(std::string_view key, int language_index);

// The key behind a status line shown in any language, if it is one.
std::optional<std::string_view> status_key_of_text(std::string_view text);

} // namespace quorl::launcher
