#include "publisher/publisher_table.hpp"

#include <cassert>

#include <sqlite3.h>

#include "core/sqlite_file.hpp"


namespace quorl {

namespace {

constexpr const char* create_table_sql = "CREATE TABLE IF NOT EXISTS versioner_files (\n"
                                         "                path TEXT PRIMARY KEY NOT NULL,\n"
                                         "                size INTEGER NOT NULL,\n"
                                         "                mtime_ns INTEGER NOT NULL,\n"
                                         "                hash TEXT NOT NULL,\n"
                                         "                object TEXT NOT NULL,\n"
                                         "                object_size INTEGER NOT NULL,\n"
                                         "                object_hash TEXT NOT NULL\n"
                                         "            );";

constexpr const char* upsert_sql = "INSERT INTO versioner_files\n"
                                   "                (path, size, mtime_ns, hash, object, object_size, object_hash)\n"
                                   "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                                   "             ON CONFLICT(path) DO UPDATE SET\n"
                                   "                size = excluded.size,\n"
                                   "                mtime_ns = excluded.mtime_ns,\n"
                                   "                hash = excluded.hash,\n"
                                   "                object = excluded.object,\n"
                                   "                object_size = excluded.object_size,\n"
                                   "                object_hash = excluded.object_hash";

// The file is deleted at the start of every run, so a crash costs nothing that
// flushes could save: without them a row is a few writes instead of several
// disk syncs, thousands of times per release.
constexpr const char* connection_settings_sql = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";

} // namespace

struct VersionerCache::Connection {
    sqlite3* database = nullptr;
    sqlite3_stmt* upsert = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        sqlite3_finalize(upsert);
        sqlite3_close_v2(database);
    }
};

VersionerCache::VersionerCache(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

VersionerCache::VersionerCache(VersionerCache&&) noexcept = default;
VersionerCache& VersionerCache::operator=(VersionerCache&&) noexcept = default;
VersionerCache::~VersionerCache() = default;

Result<VersionerCache> VersionerCache::open(const std::filesystem::path& cache_file)
{
    auto connection = std::make_unique<Connection>();
    QUORL_TRY(open_sqlite_file(cache_file, "cache", connection->database,
                               { connection_settings_sql, create_table_sql }));
    if (sqlite3_prepare_v3(connection->database, upsert_sql, -1, SQLITE_PREPARE_PERSISTENT, &connection->upsert,
                           nullptr)
        != SQLITE_OK)
        return std::unexpected(sqlite_error(connection->database));
    return VersionerCache(std::move(connection));
}

Result<void> VersionerCache::upsert(const ManifestEntry& entry, std::int64_t mtime_ns)
{
    assert(m_connection && "upsert on a moved-from VersionerCache");
    sqlite3* database = m_connection->database;
    sqlite3_stmt* statement = m_connection->upsert;
    auto text = [&](int index, const std::string& value) {
        return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    int bound = SQLITE_OK;
    for (int result : {
             text(1, entry.path),
             sqlite3_bind_int64(statement, 2, static_cast<std::int64_t>(entry.size)),
             sqlite3_bind_int64(statement, 3, mtime_ns),
             text(4, entry.hash),
             text(5, entry.object),
             sqlite3_bind_int64(statement, 6, static_cast<std::int64_t>(entry.object_size)),
             text(7, entry.object_hash),
         })
        if (bound == SQLITE_OK)
            bound = result;
    int stepped = bound == SQLITE_OK ? sqlite3_step(statement) : bound;
    Result<void> outcome;
    if (stepped != SQLITE_DONE)
        outcome = std::unexpected(sqlite_error(database));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return outcome;
}

} // namespace quorl
