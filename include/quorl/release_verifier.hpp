#pragma once

// A published release checked as a player's launcher would see it, from the
// publisher's output folder or from the site that serves it: the index
// signature and rules, both manifests' pins and lines, every object the
// entries name (present, of the signed size and digest, decoding to the
// file's size and digest), and every patch of the patch list the index pins
// (of its listed size and digest, giving the listed content when applied to
// the earlier content, where the release still holds that content's object).
// What an operator runs after uploading a release.
//
// Unlike a check, it goes on past a problem to find the others: a bad
// signature or a manifest that breaks its pin is reported and the rest still
// read, since nothing is written anywhere. But only entries that the signature
// vouches for (a signed index, a manifest of its pinned size and digest) name
// objects to read and bound how much of each is read: those of a manifest
// that fails its pin, or of an index that fails its signature, are checked as
// lines only. Every read has a cap: the index and signature fixed ones, a
// manifest its pinned size and one byte more (to tell that it is longer), an
// object the largest signed size among its entries. Only an index that cannot
// be read or is of an unknown format ends the verification early.
//
// Thread contract: blocks the calling thread, which alone builds the report;
// objects are read and decoded on `runtime`, one per worker at a time, each
// streamed through fixed buffers. An object named by several entries is read
// once and held to every entry's values. The patch list, too, is read only
// when the signed index pins it, no further than its pin, and each patch and
// its base no further than the list allows; patches are checked after the
// objects, one per worker at a time, through files in a scratch folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorl/error.hpp"
#include "quorl/runtime.hpp"

namespace quorl {

struct ReleaseVerification {
    // Set: the release folder, read from disk; the index's base_url stands
    // for the folder itself, as the publisher lays it out. Empty: base_url.
    std::filesystem::path folder {};
    // Where "files.txt" is served; normalised before use.
    std::string base_url {};
    // PEM file of extra trusted roots; empty: none.
    std::filesystem::path extra_ca_file {};
    // 64 hex digits; empty: the build's release public key (an error when the
    // build has none).
    std::string public_key_hex {};
    // Not a problem when the index leaves a manifest's size or hash out.
    bool accept_unpinned_manifests = false;
    std::chrono::seconds connect_timeout { 30 };
    std::chrono::seconds stall_timeout { 30 };
    // Where the patch checks keep their files while they run (each the size
    // of a patch, of its base and of its result); empty: the system's
    // temporary folder.
    std::filesystem::path scratch_folder {};
};

struct ReleaseReport {
    // One line each, naming the file, manifest line, entry or object; in the
    // order of the release (index, manifests, then objects in manifest order).
    std::vector<std::string> problems {};
    // Entries of the client manifest that could be read.
    std::uint64_t files = 0;
    // Distinct objects the entries name, and the bytes read of them.
    std::uint64_t objects = 0;
    std::uint64_t object_bytes = 0;
    // Lines of the patch list checked, and the bytes read of their patches.
    std::uint64_t patches = 0;
    std::uint64_t patch_bytes = 0;
    // Patches that could not be applied, one line each, though nothing is
    // known to be wrong with them (the release no longer holds the object
    // of their earlier content): not problems.
    std::vector<std::string> unverifiable {};
};

// An error only when the verification cannot run at all (no or a malformed
// key, no HTTP client); whatever is wrong with the release is in the report.
Result<ReleaseReport> verify_release(Runtime& runtime, const ReleaseVerification& verification);

} // namespace quorl
