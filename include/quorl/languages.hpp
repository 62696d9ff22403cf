#pragma once

// Everything the system says in six languages, in one place: the words of
// each status key and the check summary. The launcher shows the language the
// player picked; the command-line tool speaks English.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/check.hpp"

namespace quorl {

// In the order of the window's language buttons; the value is the window's
// language index.
enum class Language : int { portuguese_brazil, english, ukrainian, russian, portuguese_portugal, spanish };
inline constexpr std::size_t language_count = 6;

// The language of a window's language index; anything out of range is the
// first language.
Language language_from_index(int index);

// One text per language, in the order of Language.
using DetailsList = std::array<std::string, language_count>;
const std::string& in_language(const DetailsList& texts, Language language);

// The key's words in the language, or the key itself when it is no known key.
std::string localize_status_key(std::string_view key, Language language);

// The key behind a status line shown in any language, if it is one.
std::optional<std::string_view> status_key_of_text(std::string_view text);

// "{checked} files checked, {repaired} repaired, {MB} MB downloaded" in the six
// languages; megabytes of 1,048,576 bytes with two decimals and a "." everywhere.
DetailsList summary_details(const CheckSummary& summary);

// The megabytes as summary_details writes them ("3.00").
std::string megabytes_text(std::uint64_t bytes);

} // namespace quorl
