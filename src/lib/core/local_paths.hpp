#pragma once

// Paths on the local disk: their canonical form and how two are compared.

#include <filesystem>

#include "quorl/error.hpp"

namespace quorl {

// Absolute and canonical even when the file does not exist yet: the deepest
// existing ancestor is canonicalised and the missing tail appended.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Equal up to ASCII case; both sides should come from absolute_path.
bool paths_equal(const std::filesystem::path& left, const std::filesystem::path& right);

} // namespace quorl
