#pragma once

// Which of two signed releases came later. A run that failed against one
// release and reads the index again may only move forward: going on with an
// earlier release would rewrite files the player already has at the later
// one, which is a rollback, however well signed.

#include "format/index.hpp"

namespace quorl {

// Whether `candidate` is a later release than `current`, as far as their
// indexes can tell: their signed release numbers, where either has one (an
// index without one is older); else their build stamps ("%Y%m%d-%H%M%S" in
// UTC, which sort as text), and when either has no stamp of that form,
// nothing can be told, and the answer is no.
bool is_later_release(const MainIndex& candidate, const MainIndex& current);

} // namespace quorl
