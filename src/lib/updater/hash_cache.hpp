#pragma once

// The SQLite cache of file hashes, keyed by manifest path, size and
// modification time. One connection, used by one thread at a time (the thread
// that drives the check). The only module of the engine that touches SQLite.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/hash.hpp"
#include "quorl/error.hpp"
#include "quorl/platform.hpp"

namespace quorl {

// One row of the cache: the file at its path, when it had this size and
// modification time, hashed to `hash`.
struct CachedHash {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string hash;
};

class LocalHashCache {
public:
    // Creates the file's folder, the file and the table as needed. A file that
    // is not an SQLite database fails; it is never recreated.
    static Result<LocalHashCache> open(const std::filesystem::path& cache_file);

    LocalHashCache(LocalHashCache&&) noexcept;
    LocalHashCache& operator=(LocalHashCache&&) noexcept;
    ~LocalHashCache();

    Result<std::optional<std::string>> get_hash(std::string_view path, std::int64_t size,
                                                std::int64_t mtime_ns);
    // Each call is one statement, committed when it returns (written to the
    // file, not flushed to the disk: the launcher deletes the cache at start);
    // a failed call leaves the earlier row of `path` as it was.
    Result<void> upsert_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                             std::string_view hash);
    // The same, the digest stored as its 64 lowercase hex digits.
    Result<void> upsert_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns, const Digest& hash);

    // Every row, keyed by path, read in one statement. A path's entry answers a
    // lookup exactly as get_hash would: a hit only when size and mtime_ns are
    // both equal (paths compare byte for byte). Rows get_hash could never
    // match are left out.
    // `expected_rows` sizes the map up front.
    Result<std::unordered_map<std::string, CachedHash>> load_all(std::size_t expected_rows = 0);

    // The same answer as get_hash, as a digest, from the rows read once per
    // connection (load_rows, with the rows load_all gives) and kept current
    // by upsert_hash: a scan of 100,000 files then costs no statement per
    // file. A row whose hash is not 64 lowercase hex digits (which no entry's
    // is) answers nothing. Call load_rows on the owning thread; cached_hash
    // may then be called from several threads at once while nothing upserts.
    // The pointer lives until the next upsert. Only for a connection that
    // nothing else writes meanwhile.
    Result<void> load_rows(std::size_t expected_rows = 0);
    const Digest* cached_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns) const;
    // The row held for `path`, whatever it says (none without one): a scan
    // that looks it up once learns both whether a file has a row at all and
    // what the row vouches for. The same lifetime as cached_hash's pointer.
    struct HeldRow {
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        Digest hash {};
        bool has_hash = false; // false: the row's text is no digest, and vouches for nothing

        // The digest, only for a file of exactly this size and time.
        const Digest* vouches_for(std::int64_t file_size, std::int64_t file_mtime_ns) const
        {
            return has_hash && size == file_size && mtime_ns == file_mtime_ns ? &hash : nullptr;
        }
    };
    const HeldRow* held_row(std::string_view path) const;

    // Upserts between begin_batch and end_batch share one transaction, so a
    // run that hashes 100,000 small files takes the file locks once instead of
    // 100,000 times. Rows become visible to other connections at end_batch.
    Result<void> begin_batch();
    Result<void> end_batch();

    struct Connection;
    class Rows;

private:
    explicit LocalHashCache(std::unique_ptr<Connection> connection);
    std::size_t row_count_hint();
    // Every row load_all would give, each handed over as it is read.
    Result<void> each_row(const std::function<void(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                                                   std::string_view hash)>& take);
    std::unique_ptr<Connection> m_connection;
    std::unique_ptr<Rows> m_rows; // none until load_rows
};

std::int64_t modified_ns(const platform::FileMetadata& metadata);

} // namespace quorl
