#pragma once

// The release publisher, also called the versioner (run_versioner,
// VersionerConfig, VersionerSummary): the two words name one thing. It turns a
// prepared client folder into the update site's tree (objects under "versionado/", the two manifests, the signed
// index). Runs on the publishing machine only; the launcher never calls it.
//
// Thread contract: run_versioner blocks the calling thread, which alone
// touches the publisher's database, the summary and the progress callback;
// hashing and compression run on a pool of `workers` threads it owns for the
// run. The entries, their order and every byte written are the same whatever
// the number of workers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/error.hpp"
#include "quorl/progress.hpp"

namespace quorl {

// The environment variable that holds the 32-byte Ed25519 signing seed as 64
// hex digits. Its value is never printed, logged or written anywhere.
inline constexpr const char* signing_seed_variable = "QUORL_SIGNING_SEED_HEX";

struct VersionerConfig {
    std::filesystem::path client_root;
    // Emptied and refilled by every run.
    std::filesystem::path publish_root;
    // Written, normalised, into the index's base_url.
    std::string base_url;
    // Further base URLs serving copies of the release, written, normalised
    // and in this order, into the index's mirrors: a player's transfer that
    // fails at base_url goes on at them.
    std::vector<std::string> mirrors;
    // The publisher's own SQLite database, deleted at the start of every run;
    // empty: publish_root / "cache.sqlite".
    std::filesystem::path cache_path;
    // Hashing and compression jobs at once; 0: the machine's hardware threads.
    std::size_t workers = 0;
    // The publish roots of earlier releases, in the operator's order. Their
    // objects are taken (as clones where the file system offers them, else
    // copies; never links) instead of being written again, each from the
    // first of them that holds it intact: checked against that release's
    // manifest and byte for byte what this publisher makes of the new file,
    // so the objects and manifests are those of a full publish. And each file
    // whose path one of them lists with another content gets a zstd patch
    // from that content, when the patch pays (see the patch list); the patch
    // list is pinned in the index only when a patch was kept. Empty: none,
    // and the release is exactly a full publish. Each must lie outside
    // publish_root.
    std::vector<std::filesystem::path> previous_releases;
    // Optional; called on the thread that runs the publisher.
    ProgressCallback progress;

    // base_url is the build's update site; the cache lives in the publish root.
    static VersionerConfig create(std::filesystem::path client_root, std::filesystem::path publish_root);
};

// An entry of the client folder that the selection rules would take by its
// name but that is not a regular file, and is therefore left out: a release
// holds regular files only (the launcher writes nothing else, and a link
// could lead anywhere on the publishing machine).
struct LeftOutEntry {
    enum class Kind { link, other };
    // Relative to the client folder, "/"-separated.
    std::string path;
    // link: a symbolic link (on Windows any reparse point); other: a FIFO,
    // socket or device.
    Kind kind = Kind::other;
};

struct VersionerSummary {
    // The release public key the engine must be built with.
    std::string public_key_hex;
    std::uint64_t file_count = 0;
    std::uint64_t source_bytes = 0;
    // A shared object counts once per entry that names it.
    std::uint64_t object_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    // With previous releases: the objects taken from them, and the objects
    // that one of them held for a file but that were missing, damaged or not
    // what this publisher makes of the file in every one holding them,
    // compressed instead.
    std::uint64_t objects_reused = 0;
    std::uint64_t previous_objects_rejected = 0;
    // The previous releases whose objects were compressed otherwise than this
    // publisher compresses (another level or zstd version), so that none of
    // their objects was taken; their contents still serve as patch bases.
    std::uint64_t previous_releases_compressed_otherwise = 0;
    // The patch list's lines and the sum of their patches' lengths (a patch
    // that serves several lines counts once per line).
    std::uint64_t patches_made = 0;
    std::uint64_t patch_bytes = 0;
    // In path order; empty when nothing was left out.
    std::vector<LeftOutEntry> left_out;
};

// Stops at the first error; what was written until then stays on disk and is
// removed by the next run. Nothing is deleted before the safety checks pass.
Result<VersionerSummary> run_versioner(const VersionerConfig& config);

// Whether the selection rules take a file of the client with this manifest path.
bool is_published_path(std::string_view manifest_path);

struct ClientFiles {
    // Every regular file under client_root that the selection rules take, in
    // path order.
    std::vector<std::filesystem::path> files;
    // The entries the rules would take by name but that are not regular
    // files, in path order.
    std::vector<LeftOutEntry> left_out;
};

// Links are never followed or taken; a top-level folder that is not a
// versioned directory is never entered.
Result<ClientFiles> scan_client_files(const std::filesystem::path& client_root);

// Signs with the seed in QUORL_SIGNING_SEED_HEX; the signature as 128
// lowercase hex digits.
Result<std::string> sign_bytes(std::span<const std::byte> message);
// The public key of the seed in QUORL_SIGNING_SEED_HEX, 64 lowercase hex digits.
Result<std::string> default_public_key_hex();

// Makes a new random signing seed and writes it as 64 hex digits into
// `seed_file`, a new file only its owner may read; never replaces an existing
// file. Returns the seed's public key as 64 lowercase hex digits. No copy of
// the seed is left in memory.
Result<std::string> create_seed_file(const std::filesystem::path& seed_file);

} // namespace quorl
