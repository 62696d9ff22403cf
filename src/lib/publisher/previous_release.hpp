#pragma once

// A release tree this publisher wrote before, whose objects a run takes
// instead of compressing the same content again. Objects are named by the
// BLAKE3 of the file they decode to, so a name found in both releases is the
// same content; what is taken is nonetheless checked whole, because the folder
// may have been damaged since.
//
// Only the client manifest is read, not the index or its signature: the folder
// is the operator's own, and no byte of it reaches the new release unless it
// matches the manifest line and the new file.
//
// Thread contract: opened and probed on the publisher's thread; afterwards
// const, and take_previous_object may run on any worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "format/manifest.hpp"
#include "format/object_codec.hpp"
#include "quorl/error.hpp"

namespace quorl {

class PreviousRelease {
public:
    // Reads `root`/files_client.txt with the engine's manifest reader.
    static Result<PreviousRelease> open(const std::filesystem::path& root);

    // The manifest line that names `object` ("versionado/..."), if any.
    const ManifestEntry* find(std::string_view object) const;
    const std::filesystem::path& root() const { return m_root; }

    enum class Encoding { alike, otherwise, untested };
    // Whether this publisher's encoder makes the very bytes the previous
    // release holds: one intact object of it, about 1 MiB decoded, is decoded
    // and compressed again under `scratch`, which is removed afterwards.
    // Objects taken from a release that was compressed otherwise (another
    // level, another zstd) would make a release that differs from one
    // published without it. `untested`: no object of it could be checked.
    Result<Encoding> probe_encoding(const std::filesystem::path& scratch) const;

private:
    PreviousRelease() = default;
    std::filesystem::path m_root;
    std::unordered_map<std::string, ManifestEntry> m_by_object;
};

// The previous release's object for a file of `file_size` bytes hashing to
// `file_hash`, given the name `object` (a path under the new publish root):
// hard-linked where the two folders share a volume, copied otherwise, through
// the staging folder beside the encoder's. Taken only if its length and
// BLAKE3 are the line's object_size and object_hash, it decodes as one frame
// to exactly the line's size and hash, and the line's size and hash are the
// file's. None when anything fails: nothing is then left at `object` or in
// the staging folder, and the caller compresses the file instead.
std::optional<EncodedObject> take_previous_object(const std::filesystem::path& previous_object,
                                                  const ManifestEntry& line, std::string_view file_hash,
                                                  std::uint64_t file_size, const std::filesystem::path& object);

} // namespace quorl
