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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/build_settings.hpp"
#include "quorl/error.hpp"
#include "quorl/progress.hpp"

namespace quorl {

// The environment variable that holds the 32-byte Ed25519 seed of the release
// key as 64 hex digits: it signs "files.txt.signatures". Its value is never
// printed, logged or written anywhere.
inline constexpr const char* signing_seed_variable = "QUORL_SIGNING_SEED_HEX";
// Optional, the same way: the seed of the key that launchers built before
// there were release keys hold, which alone can sign the "files.txt.sig" they
// read. Unset: the release key signs that file too.
inline constexpr const char* legacy_signing_seed_variable = "QUORL_LEGACY_SIGNING_SEED_HEX";

// How long a release is good for unless re-signed: launchers refuse an index
// past its expiry, so a site nobody refreshes cannot keep players on it.
inline constexpr std::chrono::days default_release_lifetime { 30 };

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
    // The index's release number, below 2^63, which launchers hold to rise;
    // none: the build stamp's time as YYYYMMDDHHMMSS.
    std::optional<std::uint64_t> release;
    // The index expires this long after the run (1 day to a century).
    std::chrono::days expires_in = default_release_lifetime;
    // The game and the line of its releases, which launchers compare with
    // their own.
    std::string product = build_settings::product;
    std::string channel = build_settings::channel;
    // The operator's folder of key statements ("<N>.txt"), copied under
    // "keys/" and the latest named in the index. Checked before anything is
    // deleted: numbered from 1 without a gap, each following the one before
    // (the first the build's root key, when the build has one), the latest
    // unexpired and naming the release key. Empty: none, and the release key
    // must be the launchers' root itself.
    std::filesystem::path key_statements;
    // The root key launchers are built with, which the statements must start
    // from; empty: none known, and the first statement is held to its own
    // roots alone.
    std::string root_key_hex = build_settings::release_public_key_hex;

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
    // The release key, which signed "files.txt.signatures"; without key
    // statements, the key the launcher must be built with.
    std::string public_key_hex;
    // The key that signed "files.txt.sig".
    std::string legacy_key_hex;
    std::uint64_t release = 0;
    std::string expires;
    // The latest key statement, when the release carries statements.
    std::optional<std::uint64_t> key_statement;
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
    // Of objects_reused, those that their release's database did not vouch
    // for (a release published before such records, or by another
    // encoder), so that their files were compressed again to prove them.
    std::uint64_t objects_proved_by_compressing = 0;
    // The previous releases whose objects were compressed otherwise than this
    // publisher compresses (another level or zstd version), so that none of
    // their objects was taken; their contents still serve as patch bases.
    std::uint64_t previous_releases_compressed_otherwise = 0;
    // The patch list's lines and the sum of their patches' lengths (a patch
    // that serves several lines counts once per line).
    std::uint64_t patches_made = 0;
    std::uint64_t patch_bytes = 0;
    // Wall-clock time of making the patches alone, from the first earlier
    // content decoded to the last patch checked, in milliseconds.
    std::uint64_t patch_stage_ms = 0;
    // In path order; empty when nothing was left out.
    std::vector<LeftOutEntry> left_out;
};

// Stops at the first error; what was written until then stays on disk and is
// removed by the next run. Nothing is deleted before the safety checks pass.
Result<VersionerSummary> run_versioner(const VersionerConfig& config);

// Signs a published release again, for a later expiry: "files.txt" with a
// new `expires` (and, when given, a new release number and key statements),
// then "files.txt.signatures" and "files.txt.sig", with the seeds that
// publishing uses. Nothing else of the release changes.
struct ResignConfig {
    // A folder run_versioner wrote.
    std::filesystem::path release_root;
    std::chrono::days expires_in = default_release_lifetime;
    // None: the index's own.
    std::optional<std::uint64_t> release {};
    // The operator's folder of key statements, checked as for publishing;
    // those the release already holds must be among them, unchanged. Empty:
    // the release's own statements, checked again (a release key the latest
    // no longer names, or a statement expired since, is refused).
    std::filesystem::path key_statements {};
    // As for publishing.
    std::string root_key_hex = build_settings::release_public_key_hex;
};

struct ResignSummary {
    std::uint64_t release = 0;
    std::string expires;
    std::optional<std::uint64_t> key_statement;
    std::string public_key_hex;
    std::string legacy_key_hex;
};

// Every refusal comes before anything is written. Each file is written under
// a temporary name and renamed into place, the statements and the two
// signature files before "files.txt": a folder that is served can be
// re-signed in place, and a launcher that reads the index between two
// renames reads the pair again.
Result<ResignSummary> resign_release(const ResignConfig& config);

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

// How long a key statement is good for unless stated otherwise: the roots
// that sign them are kept offline, and come out about once a year.
inline constexpr std::chrono::days default_key_statement_lifetime { 365 };

// The next key statement of an operator's folder of statements.
struct KeyStatementRequest {
    // Holds "1.txt" to "<N>.txt", or nothing yet.
    std::filesystem::path folder;
    // Seed files of root keys (as create_seed_file writes them), each read
    // for this call and wiped; every one signs.
    std::vector<std::filesystem::path> root_seed_files {};
    // The keys that may sign releases under the statement, 64 hex digits.
    std::vector<std::string> release_keys;
    // The statement's roots; empty: the latest statement's, or for the first
    // statement the keys of the root seeds.
    std::vector<std::string> roots {};
    // None: the latest statement's, or 1 for the first.
    std::optional<std::uint32_t> threshold {};
    std::chrono::days expires_in = default_key_statement_lifetime;
    // Lowers the highest release number launchers remember to this.
    std::optional<std::uint64_t> release_reset {};
};

struct WrittenKeyStatement {
    std::uint64_t version = 0;
    std::filesystem::path file;
};

// Writes statement N+1 into the folder (1 when it holds none), a new file
// that never replaces one. Refused, with nothing written, when a launcher
// that trusts statement N would not take it (for the first statement: one
// that trusts the key of the first root seed): enough of N's roots and of
// its own must have signed, so moving to new roots takes seeds of both.
Result<WrittenKeyStatement> write_next_key_statement(const KeyStatementRequest& request);

// Makes a new random signing seed and writes it as 64 hex digits into
// `seed_file`, a new file only its owner may read; never replaces an existing
// file. Returns the seed's public key as 64 lowercase hex digits. No copy of
// the seed is left in memory.
Result<std::string> create_seed_file(const std::filesystem::path& seed_file);

} // namespace quorl
