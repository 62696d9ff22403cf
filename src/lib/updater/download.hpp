#pragma once

// One file of the release fetched into the temporary folder and held to the
// size and digest a signed document gives for it: an object, or a patch. The
// file never holds more than that size, and is taken only once both agree.
//
// Thread contract: fetch_verified blocks; any thread, one call per file at a
// time. KeptDownloads is shared by a run's repairs, any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "quorl/error.hpp"

namespace quorl {

// The transfer figures of a run's downloads. Any thread.
struct TransferMeter {
    // Bytes of downloads held, in the temporary folder or in memory
    // (download_in_memory.hpp), counted as they are written.
    std::atomic<std::uint64_t> done { 0 };
    // Bytes the repairs are to fetch: each one's object, or its patch while
    // it takes one.
    std::atomic<std::uint64_t> total { 0 };
    // Every byte of a file's body received, whatever became of it: what the
    // downloads cost the player.
    std::atomic<std::uint64_t> received { 0 };
};

// The partial downloads that failed attempts leave in the temporary folder
// for their next attempt, what they may hold together (a partial that would
// pass it is dropped, and its file fetched again from the start), and whose
// bytes each holds. Without the bound they would pile up past what the disk
// check counted.
class KeptDownloads {
public:
    explicit KeptDownloads(std::uint64_t allowance)
        : m_allowance(allowance)
    {
    }

    // Whether the partial download under `key` (an object's content hash, or
    // a patch's key) may stay, holding `bytes` of the place `from` (none:
    // of more than one place); if so it counts until taken over.
    bool keep(const std::string& key, std::uint64_t bytes, std::optional<std::string> from);
    // The place whose bytes the partial of `key` holds, if it is one place
    // and the partial is still counted.
    std::optional<std::string> place_of(const std::string& key);
    // An attempt continues, or removes, the partial of `key`: from now on
    // its bytes are that repair's own.
    void take_over(const std::string& key);

private:
    void forget(const std::string& key);

    struct Partial {
        std::uint64_t bytes = 0;
        std::optional<std::string> from;
    };
    std::mutex m_mutex;
    std::map<std::string, Partial> m_partials;
    std::uint64_t m_total = 0;
    const std::uint64_t m_allowance;
};

// One file to fetch, and what it must be.
struct DownloadTarget {
    // "object" or "patch": the word of the messages.
    std::string_view kind;
    // The manifest path the download repairs, for the messages.
    std::string entry_path;
    // Its name below the objects base URL, the site's or a mirror's.
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    // Where it is written, in the temporary folder.
    std::filesystem::path file;
    // Its partial's key among the KeptDownloads.
    std::string kept_key;
};

// "downloaded {kind} size mismatch for {entry path}: got {received}, expected {size}"
std::string download_size_mismatch(const DownloadTarget& target, std::uint64_t received);

// Fetches `target` into its file from the first of `sources` that gives it
// whole, going on from the partial an earlier transfer left there, and
// returns its size once the bytes have the target's size and digest.
// `meter` counts the bytes as they come and as they are written. A failure
// leaves at most a partial that `kept`, when set, lets stay (and that a
// later call continues); a file that failed a check is removed.
//
// A place can only withhold: a file made of one place's kept bytes and
// another's rest that fails its digest tells nothing of either, so the
// place that sent the rest is asked for the whole file before anybody is
// charged, and the place of the kept bytes is charged when that whole file
// is right.
Result<std::uint64_t> fetch_verified(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                     const std::atomic<bool>* cancel, TransferMeter& meter, KeptDownloads* kept);

// Removes the target's file, a whole one or a kept partial, and takes its
// bytes off `meter.done` and out of `kept`.
void discard_download(const DownloadTarget& target, TransferMeter& meter, KeptDownloads* kept);

} // namespace quorl
