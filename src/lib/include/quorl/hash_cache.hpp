#pragma once

// The SQLite cache of file hashes, keyed by manifest path, size and
// modification time. One connection, used by one thread at a time (the thread
// that drives the check). The only module of the engine that touches SQLite.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/error.hpp"
#include "platform/platform.hpp"

namespace quorl {

class LocalHashCache {
public:
    static Result<LocalHashCache> open(const std::filesystem::path& cache_file);

    LocalHashCache(LocalHashCache&&) noexcept;
    LocalHashCache& operator=(LocalHashCache&&) noexcept;
    ~LocalHashCache();

    Result<std::optional<std::string>> get_hash(std::string_view path, std::int64_t size,
                                                std::int64_t mtime_ns);
    Result<void> upsert_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                             std::string_view hash);

    struct Connection;

private:
    explicit LocalHashCache(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

std::int64_t modified_ns(const platform::FileMetadata& metadata);

} // namespace quorl
