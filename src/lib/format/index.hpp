#pragma once

// The signed top-level index "files.txt" (MainIndex) and the object names of
// the content-addressed store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct ManifestRefs {
    std::string system;
    std::string client;
    // Signed length and BLAKE3 of each manifest file; absent in older releases.
    std::optional<std::uint64_t> system_size;
    std::optional<std::uint64_t> client_size;
    std::optional<std::string> system_hash;
    std::optional<std::string> client_hash;
};

struct LauncherUpdate {
    std::optional<std::string> version;
    std::optional<std::string> object;
    std::optional<std::string> hash;
};

// The release's patch list, pinned; absent in releases without patches.
// Written under the key "patches", which readers that predate it ignore.
struct PatchListRef {
    std::string list;
    std::uint64_t size = 0;
    std::string hash;
};

struct MainIndex {
    std::uint32_t schema = 1;
    std::string server;
    std::string build_id;
    std::string base_url;
    std::string hash;
    std::string compression;
    ManifestRefs manifests;
    std::optional<LauncherUpdate> launcher;
    std::optional<PatchListRef> patches {};
    // Further base URLs that serve the same tree as base_url, tried in this
    // order when a transfer from there fails. Written under the key
    // "mirrors" only when there are some, which readers that predate it
    // ignore.
    std::vector<std::string> mirrors {};
    // What a launcher holds a release to beside its signature; absent in
    // releases published before them, each written only when set, all under
    // keys that older readers ignore.
    // A number that only rises from release to release (below 2^63).
    std::optional<std::uint64_t> release {};
    // "YYYY-MM-DDTHH:MM:SSZ": after it, the index is refused as stale.
    std::optional<std::string> expires {};
    // The game, and the line of releases of it, the index is for.
    std::optional<std::string> product {};
    std::optional<std::string> channel {};
    // The key statement that names the key the index is signed with.
    std::optional<std::uint64_t> keys {};
};

// Reads the verified bytes of "files.txt"; errors carry the JSON reader's words.
Result<MainIndex> parse_main_index(std::span<const std::byte> bytes);
// schema 1, hash "blake3", compression "zstd".
Result<void> accept_main_index(const MainIndex& index);
// Pretty (two spaces), keys in order, no final line break: the signed bytes.
std::string write_main_index(const MainIndex& index);

// What the index promises about the manifest it names, if anything.
struct ManifestPromise {
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::string> hash;
};
ManifestPromise selected_manifest(const MainIndex& index, bool full_check);

// Reads of unsigned documents stop at these lengths.
inline constexpr std::uint64_t max_index_bytes = 1u << 20;
inline constexpr std::uint64_t max_signature_bytes = 4u << 10;
inline constexpr std::uint64_t max_unsigned_manifest_bytes = 512u << 20;

// How many manifest bytes may be read: the signed length, or the cap.
std::uint64_t manifest_read_limit(const ManifestPromise& promise);
// The manifest bytes must have the signed length and digest, when given.
Result<void> check_manifest_bytes(const ManifestPromise& promise, std::span<const std::byte> bytes);

// "versionado/" + H[0..2] + "/" + H + ".zst".
std::string object_name_for_hash(std::string_view hash);

} // namespace quorl
