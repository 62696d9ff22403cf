#pragma once

// The publisher's database: one row per published path, and one per object
// this publisher's encoder made or proved, describing the last run only (the
// file is deleted at the start of every run). Used by the one thread that
// runs the publisher.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "format/manifest.hpp"
#include "quorl/error.hpp"

namespace quorl {

class VersionerCache {
public:
    // Creates the file's folder, the file and the table as needed.
    static Result<VersionerCache> open(const std::filesystem::path& cache_file);

    VersionerCache(VersionerCache&&) noexcept;
    VersionerCache& operator=(VersionerCache&&) noexcept;
    ~VersionerCache();

    // The row of entry.path, replaced if it exists.
    Result<void> upsert(const ManifestEntry& entry, std::int64_t mtime_ns);

    // Records that `encoder` (object_encoder_identity()) makes entry.object,
    // of entry.object_size bytes hashing to entry.object_hash, from the
    // content of entry.size bytes hashing to entry.hash. Only for objects
    // that encoder wrote or was run again to match: a later release takes
    // such an object on this row's word instead of compressing its file.
    Result<void> record_object(const ManifestEntry& entry, std::string_view encoder);

    struct Connection;

private:
    explicit VersionerCache(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

// An object row of an earlier run's database.
struct ObjectRecord {
    std::uint64_t size = 0;
    std::string hash;
    std::uint64_t object_size = 0;
    std::string object_hash;
    std::string encoder;

    // Whether the row says that `encoder` makes exactly `line`'s object from
    // exactly `line`'s content.
    bool vouches_for(const ManifestEntry& line, std::string_view encoder) const;
};
// By object name.
using ObjectRecords = std::unordered_map<std::string, ObjectRecord>;

// The object rows of the database at `cache_file`, opened read-only and never
// changed. Nothing (and no error) when the file is missing, not a regular
// file, not a database, or from a publisher that kept no such rows: its
// objects are then proved the slow way.
ObjectRecords read_object_records(const std::filesystem::path& cache_file);

} // namespace quorl
