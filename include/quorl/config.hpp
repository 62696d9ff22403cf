#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quorl/build_settings.hpp"
#include "quorl/error.hpp"

namespace quorl {

// Why 4 KiB/s: a place that trickles a byte every few seconds is a
// thousand times below it, while a player's link must be slower than 32
// kbit/s for the transfers together to fall under it.
inline constexpr std::uint64_t default_min_download_rate = 4096;

// Why 32 MiB: the small files that make most of a game fit, two at a time,
// and a patched repair still holds well under 64 MiB of heap.
inline constexpr std::uint64_t default_patch_memory = 32ull << 20;

// The one input of a check run: built once, moved into the run, dropped with it.
struct UpdateConfig {
    std::filesystem::path game_root;
    // Where "files.txt" and "files.txt.sig" live; normalised before use.
    std::string base_url;
    // Hash jobs and object downloads in flight at once; 0 behaves as 1.
    std::size_t concurrency = 4;
    // false: the system manifest ("system_en" only); true: the whole client.
    bool full_check = false;
    // Failures of one file that end the run; 0 behaves as 1.
    std::uint8_t max_attempts = 3;

    // Transfer limits, so that a player never watches a bar that hangs.
    std::chrono::seconds connect_timeout { 30 };
    // A transfer that receives no byte for this long fails (and is retried).
    std::chrono::seconds stall_timeout { 30 };
    // Bytes per second the transfers in flight must bring together over
    // every stall_timeout, each its share; a transfer below its share fails
    // as a stall does, so that a place that trickles is left. 0: no floor.
    std::uint64_t min_download_rate = default_min_download_rate;
    // Bytes per second the run's downloads may take, all together; 0: no
    // limit.
    std::uint64_t max_download_rate = 0;
    // PEM file of extra trusted roots (tests, the command-line tool); empty: none.
    std::filesystem::path extra_ca_file;
    // Ed25519 root key the key statements start from, 64 hex digits; empty:
    // the build's (a run fails when the build has none). Until the site
    // serves a statement, it is also the key the index must be signed with.
    std::string public_key_hex;
    // The game and the line of its releases the index must be for.
    std::string product = build_settings::product;
    std::string channel = build_settings::channel;
    // Remove the hash cache first, as the launcher does at its start (the
    // temporary folder is cleared by every run). Done once the run holds the
    // game folder: until then they may be the files of another run.
    bool clear_local_state = false;
    // Accept an index that does not give the selected manifest's size and
    // hash. Then whoever can replay such an older signed index can serve any
    // manifest: only for releases of a publisher that never wrote them.
    bool accept_unpinned_manifests = false;
    // Repair a file from a patch of the release where one starts from the
    // file as it is. false: no patch list is fetched, only whole objects.
    bool use_patches = true;
    // Bytes in which the run's patches are applied together: a file's base,
    // its patch and the file it gives are read into memory and made there,
    // a few page faults instead of one for every page of three mapped
    // files. A patch that does not fit beside the others is applied to a
    // copy of the file through mapped files. 0: every patch that way.
    std::uint64_t patch_memory = default_patch_memory;

    // The defaults the launcher uses; base_url is the build's update site.
    static UpdateConfig create(std::filesystem::path game_root, bool full_check);
};

// The working directory when it holds "system_en/l2.exe", else the folder of
// the running executable.
Result<std::filesystem::path> detect_game_root();

} // namespace quorl
