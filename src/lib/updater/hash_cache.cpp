#include "updater/hash_cache.hpp"

#include <cassert>
#include <utility>

#include <sqlite3.h>

#include "core/sqlite_file.hpp"

namespace quorl {

namespace {

constexpr const char* create_table_sql = "CREATE TABLE IF NOT EXISTS local_hashes (\n"
                                         "                path TEXT PRIMARY KEY NOT NULL,\n"
                                         "                size INTEGER NOT NULL,\n"
                                         "                mtime_ns INTEGER NOT NULL,\n"
                                         "                hash TEXT NOT NULL\n"
                                         "            );";

constexpr const char* select_hash_sql
    = "SELECT hash FROM local_hashes WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3";

constexpr const char* upsert_hash_sql = "INSERT INTO local_hashes (path, size, mtime_ns, hash)\n"
                                        "             VALUES (?1, ?2, ?3, ?4)\n"
                                        "             ON CONFLICT(path) DO UPDATE SET\n"
                                        "                size = excluded.size,\n"
                                        "                mtime_ns = excluded.mtime_ns,\n"
                                        "                hash = excluded.hash";

// get_hash compares a bound text and bound integers with `=`, which never
// matches a blob path or a non-integer size or time; such rows (written by
// something else) must not turn into hits here either.
constexpr const char* select_all_sql
    = "SELECT path, size, mtime_ns, hash FROM local_hashes"
      " WHERE typeof(path) = 'text' AND typeof(size) = 'integer'"
      " AND typeof(mtime_ns) = 'integer'";

// The cache file is deleted at every launcher start, so surviving a crash or a
// power cut is worth nothing: a journal kept in memory and no flushes make an
// upsert a few system calls instead of several disk syncs. The memory journal
// still lets a failed statement roll back, so the earlier row survives it.
constexpr const char* connection_settings_sql
    = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";

std::string column_text(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // sqlite3_column_bytes after sqlite3_column_text: the UTF-8 length.
    int length = sqlite3_column_bytes(statement, column);
    return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Makes a prepared statement ready for its next call, whatever this one did:
// releases the read lock a stopped SELECT holds and drops borrowed bindings.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    ~StatementUse()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* m_statement;
};

} // namespace

// Statements are prepared on first use and kept for the connection's life, so
// a call costs a bind and a step, not a parse.
struct LocalHashCache::Connection {
    sqlite3* database = nullptr;
    sqlite3_stmt* select_hash = nullptr;
    sqlite3_stmt* upsert_hash = nullptr;
    sqlite3_stmt* select_all = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        sqlite3_finalize(select_hash);
        sqlite3_finalize(upsert_hash);
        sqlite3_finalize(select_all);
        sqlite3_close_v2(database);
    }

    Result<sqlite3_stmt*> statement(sqlite3_stmt*& slot, const char* sql)
    {
        if (!slot && sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr)
                != SQLITE_OK)
            return std::unexpected(sqlite_error(database));
        return slot;
    }

    Result<void> bind_text(sqlite3_stmt* statement, int index, std::string_view text)
    {
        // SQLITE_STATIC: StatementUse clears the binding before the call returns.
        // A null pointer would bind NULL, not an empty text.
        const char* data = text.data() ? text.data() : "";
        if (sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
            return std::unexpected(sqlite_error(database));
        return {};
    }

    Result<void> bind_int64(sqlite3_stmt* statement, int index, std::int64_t value)
    {
        if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK)
            return std::unexpected(sqlite_error(database));
        return {};
    }
};

LocalHashCache::LocalHashCache(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

LocalHashCache::LocalHashCache(LocalHashCache&&) noexcept = default;
LocalHashCache& LocalHashCache::operator=(LocalHashCache&&) noexcept = default;
LocalHashCache::~LocalHashCache() = default;

Result<LocalHashCache> LocalHashCache::open(const std::filesystem::path& cache_file)
{
    auto connection = std::make_unique<Connection>();
    QUORL_TRY(open_sqlite_file(cache_file, "local cache", connection->database,
                               { connection_settings_sql, create_table_sql }));
    return LocalHashCache(std::move(connection));
}

Result<std::optional<std::string>> LocalHashCache::get_hash(std::string_view path, std::int64_t size,
                                                            std::int64_t mtime_ns)
{
    assert(m_connection && "get_hash on a moved-from LocalHashCache");
    Connection& connection = *m_connection;
    QUORL_ASSIGN_OR_RETURN(sqlite3_stmt * statement,
                           connection.statement(connection.select_hash, select_hash_sql));
    StatementUse use(statement);
    QUORL_TRY(connection.bind_text(statement, 1, path));
    QUORL_TRY(connection.bind_int64(statement, 2, size));
    QUORL_TRY(connection.bind_int64(statement, 3, mtime_ns));

    switch (sqlite3_step(statement)) {
    case SQLITE_ROW:
        return column_text(statement, 0);
    case SQLITE_DONE:
        return std::nullopt;
    default:
        return std::unexpected(sqlite_error(connection.database));
    }
}

Result<void> LocalHashCache::upsert_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                                         std::string_view hash)
{
    assert(m_connection && "upsert_hash on a moved-from LocalHashCache");
    Connection& connection = *m_connection;
    QUORL_ASSIGN_OR_RETURN(sqlite3_stmt * statement,
                           connection.statement(connection.upsert_hash, upsert_hash_sql));
    StatementUse use(statement);
    QUORL_TRY(connection.bind_text(statement, 1, path));
    QUORL_TRY(connection.bind_int64(statement, 2, size));
    QUORL_TRY(connection.bind_int64(statement, 3, mtime_ns));
    QUORL_TRY(connection.bind_text(statement, 4, hash));

    if (sqlite3_step(statement) != SQLITE_DONE)
        return std::unexpected(sqlite_error(connection.database));
    if (m_rows)
        m_rows->insert_or_assign(std::string(path), CachedHash { size, mtime_ns, std::string(hash) });
    return {};
}

Result<void> LocalHashCache::load_rows(std::size_t expected_rows)
{
    if (!m_rows) {
        QUORL_ASSIGN_OR_RETURN(auto rows, load_all(expected_rows));
        m_rows.emplace(std::move(rows));
    }
    return {};
}

const std::string* LocalHashCache::cached_hash(const std::string& path, std::int64_t size,
                                               std::int64_t mtime_ns) const
{
    assert(m_rows && "cached_hash before load_rows");
    auto row = m_rows->find(path);
    if (row == m_rows->end() || row->second.size != size || row->second.mtime_ns != mtime_ns)
        return nullptr;
    return &row->second.hash;
}

Result<std::unordered_map<std::string, CachedHash>> LocalHashCache::load_all(std::size_t expected_rows)
{
    assert(m_connection && "load_all on a moved-from LocalHashCache");
    Connection& connection = *m_connection;
    QUORL_ASSIGN_OR_RETURN(sqlite3_stmt * statement,
                           connection.statement(connection.select_all, select_all_sql));
    StatementUse use(statement);

    std::unordered_map<std::string, CachedHash> rows;
    rows.reserve(expected_rows);
    for (;;) {
        int code = sqlite3_step(statement);
        if (code == SQLITE_DONE)
            return rows;
        if (code != SQLITE_ROW)
            return std::unexpected(sqlite_error(connection.database));
        rows.insert_or_assign(column_text(statement, 0),
                              CachedHash {
                                  .size = sqlite3_column_int64(statement, 1),
                                  .mtime_ns = sqlite3_column_int64(statement, 2),
                                  .hash = column_text(statement, 3),
                              });
    }
}

Result<void> LocalHashCache::begin_batch()
{
    assert(m_connection && "begin_batch on a moved-from LocalHashCache");
    if (sqlite3_exec(m_connection->database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(m_connection->database));
    return {};
}

Result<void> LocalHashCache::end_batch()
{
    assert(m_connection && "end_batch on a moved-from LocalHashCache");
    if (sqlite3_exec(m_connection->database, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(m_connection->database));
    return {};
}

std::int64_t modified_ns(const platform::FileMetadata& metadata) { return metadata.modified_ns; }

} // namespace quorl
