#pragma once

// JSON Lines manifests: one ManifestEntry per line.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct ManifestEntry {
    std::string path {};     // manifest path under the game root
    std::uint64_t size = 0;  // decoded file length
    std::string hash {};     // BLAKE3 of the file, 64 lowercase hex digits
    std::string object {};   // "versionado/..." below the objects base URL
    std::uint64_t object_size = 0;
    std::string object_hash {}; // BLAKE3 of the compressed object

    bool operator==(const ManifestEntry&) const = default;
};

class Runtime;

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text);
// The same result, a large manifest read on the run's workers.
Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text, Runtime& runtime);
Result<void> validate_manifest_entry(const ManifestEntry& entry);
Result<void> validate_manifest_entries(const std::vector<ManifestEntry>& entries);
Result<void> write_jsonl_manifest(const std::filesystem::path& file,
                                  const std::vector<ManifestEntry>& entries);

} // namespace quorl
