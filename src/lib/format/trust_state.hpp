#pragma once

// What a launcher keeps between runs so that a site cannot take it back:
// the latest key statement it took and the highest release number it
// installed, in the game folder's ".quorl_trust.json". Read and written only
// by a run that holds the folder's lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorl/error.hpp"

namespace quorl {

struct TrustState {
    // The built-in key the chain of statements started from.
    std::string anchor;
    // The latest statement file taken; none: still the built-in key's.
    std::optional<std::string> statement;
    std::uint64_t highest_release = 0;
};

// None when the file is missing or cannot be read as one: the first run,
// which starts again from the built-in key.
std::optional<TrustState> read_trust_state(const std::filesystem::path& file);
// Replaces the file in one step: a run cut short leaves the old state or the
// new, never a mix.
Result<void> write_trust_state(const std::filesystem::path& file, const TrustState& state);

} // namespace quorl
