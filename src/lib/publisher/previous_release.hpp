#pragma once

// A release tree this publisher wrote before, whose objects a run takes
// instead of writing the same objects again. Objects are named by the BLAKE3
// of the file they decode to, so a name found in both releases is the same
// content; but the same content has many encodings, and the folder may have
// been damaged or edited since. An object is therefore taken only when it is
// byte for byte the one a full publish would write, and as a file of the new
// release's own (a clone where the file system offers one, else a copy), so
// that the new release never changes with the old folder.
//
// Only the client manifest and the publisher's database are read, not the
// index or its signature: the folder is the operator's own, and no byte of it
// reaches the new release unless it matches the manifest line and the new
// file. Every file of it is opened as a regular file only: a FIFO or device
// in its place is refused, never waited on.
//
// What proves that an object is the one a full publish would write: zstd
// gives the same frame for the same content at the same version, parameters
// and processor. The database's row for the object says which encoder made
// it from which content; when that encoder is this publisher's, the content
// is the new file's, and the object's length and BLAKE3 are those of the row
// and the manifest line, the object is taken as it is. Only this publisher
// writes such rows, and only for objects its encoder wrote or was run again
// to match, so a release compressed otherwise (another level, another zstd,
// an older publisher that kept no rows) has no row that vouches: its objects
// are taken only after the file is compressed again and gives the same
// bytes. The release must also pass probe_encoding, which compresses one of
// its objects again: a database copied from elsewhere or edited by hand is
// caught there, not trusted.
//
// Its objects also give the earlier contents that patches start from: those
// are decoded and checked against their lines whatever the release's
// compression, since a patch depends on the content alone.
//
// Thread contract: opened and probed on the publisher's thread; afterwards
// const, and take_previous_object and decode_previous_content may run on any
// worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/manifest.hpp"
#include "format/object_codec.hpp"
#include "publisher/publisher_table.hpp"
#include "quorl/error.hpp"

namespace quorl {

class PreviousRelease {
public:
    // Reads `root`/files_client.txt with the engine's manifest reader.
    static Result<PreviousRelease> open(const std::filesystem::path& root);

    // The manifest line that names `object` ("versionado/..."), if any.
    const ManifestEntry* find(std::string_view object) const;
    // The line of the file at manifest path `path`, if any.
    const ManifestEntry* find_path(std::string_view path) const;
    // The first line, in manifest order, of a file whose content hashes to
    // `hash`, if any.
    const ManifestEntry* find_content(std::string_view hash) const;
    const std::filesystem::path& root() const { return m_root; }
    // Whether the database's row for `line`'s object says that this
    // publisher's encoder makes it from `line`'s content.
    bool vouched_for(const ManifestEntry& line) const;

    enum class Encoding { alike, otherwise, untested };
    // Whether this publisher's encoder makes the very bytes the previous
    // release holds: one intact object of it, about 1 MiB decoded, is decoded
    // under `scratch`, which is removed afterwards, and compressed again.
    // Every object taken is held to that test anyway; this one spares a run
    // on a release compressed otherwise (another level, another zstd) the
    // cost of compressing every file twice. It also checks the database's
    // word where it can be checked: the probed object's line must match what
    // the encoder makes, and a row vouches only for an object whose line it
    // matches, so a database that names this encoder for objects made
    // otherwise makes no object of the release taken. `untested`: no object
    // of it could be checked.
    Result<Encoding> probe_encoding(const std::filesystem::path& scratch) const;

private:
    PreviousRelease() = default;
    const ManifestEntry* find_in(const std::unordered_map<std::string, std::size_t>& lines,
                                 std::string_view key) const;

    std::filesystem::path m_root;
    // In manifest order; the maps hold the first line of each key.
    std::vector<ManifestEntry> m_lines;
    std::unordered_map<std::string, std::size_t> m_by_object;
    std::unordered_map<std::string, std::size_t> m_by_path;
    std::unordered_map<std::string, std::size_t> m_by_content;
    ObjectRecords m_records;
    std::string m_encoder;
};

// The previous release's object for the file `source` of `file_size` bytes
// hashing to `file_hash`, given the name `object` (a path under the new
// publish root): cloned or copied (platform::copy_file) through the staging
// folder beside the encoder's. Taken only if the line's size and hash are the
// file's, the copy's length and BLAKE3 are the line's object_size and
// object_hash, and either `vouched` (the release's database says this
// publisher's encoder makes that object of that content) or those are also
// what the encoder makes of `source` (which costs a compression, without
// writing). None when anything fails: nothing is then left at `object` or in
// the staging folder, and the caller tries the next previous release or
// compresses the file. `encoded` keeps what the encoder makes of `source`
// once a call has computed it, so that the calls for one file compress it at
// most once.
std::optional<EncodedObject> take_previous_object(const std::filesystem::path& previous_object,
                                                  const ManifestEntry& line, bool vouched,
                                                  const std::filesystem::path& source, std::string_view file_hash,
                                                  std::uint64_t file_size, const std::filesystem::path& object,
                                                  std::optional<EncodedObject>& encoded);

// Decodes the previous release's object `previous_object` into `output`
// (created or truncated). True when its bytes are the line's object_size and
// object_hash and decode to the line's size and hash; false, with `output`
// removed, when the object is missing, not a regular file, damaged or
// another file's. An error only when `output` cannot be written. Blocks; run
// it on a worker.
Result<bool> decode_previous_content(const std::filesystem::path& previous_object, const ManifestEntry& line,
                                     const std::filesystem::path& output);

} // namespace quorl
