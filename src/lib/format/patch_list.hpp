#pragma once

// The release's patch list "files_patches.txt": JSON Lines, one PatchEntry per
// line, each a zstd patch that turns a file's earlier content into its
// content in this release. Pinned by size and BLAKE3 under the signed index's
// "patches" key, which launchers that predate patches ignore. Read with the
// limits and checks of a manifest: a patch can only save bytes, and nothing
// in the list is trusted beyond what its pin vouches for.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct PatchEntry {
    std::string path {};          // manifest path under the game root
    std::string from_hash {};     // BLAKE3 of the earlier content the patch applies to
    std::uint64_t from_size = 0;
    std::string to_hash {};       // BLAKE3 of the content the patch gives: the manifest's hash
    std::uint64_t to_size = 0;
    std::string patch {};         // patch_object_name(patch_hash), below the objects base URL
    std::uint64_t patch_size = 0;
    std::string patch_hash {};    // BLAKE3 of the patch's bytes

    bool operator==(const PatchEntry&) const = default;
};

// Lines in the publisher's order: by path, then by from_hash, as their bytes
// compare, with one patch for each earlier content of a file; a list out of
// that order is refused.
Result<std::vector<PatchEntry>> parse_patch_list(std::string_view text);
// The manifest's path rules, 64 lowercase hex digits for each hash, sizes a
// patch can have, and a patch name that is the one of its hash.
Result<void> validate_patch_entry(const PatchEntry& entry);
// Writes nothing, and says why, where parse_patch_list would refuse what it
// wrote.
Result<void> write_patch_list(const std::filesystem::path& file, const std::vector<PatchEntry>& entries);

// "versionado/" + P[0..2] + "/" + P + ".patch", P the patch's own BLAKE3:
// content-addressed like an object, and never an object's name.
std::string patch_object_name(std::string_view patch_hash);

} // namespace quorl
