#pragma once

// Which mismatching files may be repaired from a patch of the release's patch
// list instead of their whole object. A patch can only save bytes: whatever
// goes wrong with one, the repair takes the whole object instead.
//
// Thread contract: called on the thread that drives the run.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/index.hpp"
#include "format/manifest.hpp"
#include "format/patch_list.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "quorl/error.hpp"
#include "updater/find_mismatches.hpp"

namespace quorl {

// The patches that could repair one file.
struct PatchChoice {
    // Lines that give the entry's content, from an earlier content of the
    // size the file has, each smaller than the entry's object (else it saves
    // nothing, and the repair's room on the disk was counted for the object).
    std::vector<PatchEntry> lines;
    // The file's BLAKE3 as the scan learnt it; none: the repair hashes the
    // file before it picks a line.
    std::optional<std::string> local_hash;
};

// By manifest path; only files with at least one line.
using PatchOffers = std::map<std::string, PatchChoice>;

// The list the signed index pins, read no further than its pinned size,
// held to its pinned size and digest, then read line by line.
Result<std::vector<PatchEntry>> fetch_patch_list(HttpClient& client, Mirrors& sources,
                                                 const PatchListRef& pin);

// What the list offers for each mismatching file that is there.
PatchOffers offer_patches(const std::vector<PatchEntry>& list, const std::vector<ManifestEntry>& mismatches,
                          const LocalContents& seen);

// The line of `choice` whose base has the digest `local_hash`, if any.
const PatchEntry* patch_for_base(const PatchChoice& choice, const std::string& local_hash);

} // namespace quorl
