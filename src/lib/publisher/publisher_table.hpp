#pragma once

// The publisher's database: one row per published path, describing the last
// run only (the file is deleted at the start of every run). Used by the one
// thread that runs the publisher.

#include <cstdint>
#include <filesystem>
#include <memory>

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

    struct Connection;

private:
    explicit VersionerCache(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

} // namespace quorl
