#pragma once

// The manifest reader as it was before the engine read lines with simdjson:
// nlohmann-json alone, one line after the other. The engine's reader must
// give the same entries and the same messages, so tests and the differential
// fuzz target hold it to this one.

#include <string_view>
#include <vector>

#include "format/manifest.hpp"

namespace quorl::test {

Result<std::vector<ManifestEntry>> parse_jsonl_manifest_reference(std::string_view text);

} // namespace quorl::test
