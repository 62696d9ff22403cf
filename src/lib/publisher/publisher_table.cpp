/*
 * Keeps the publisher's two SQLite tables, one row per published path and one per encoded object,
 * and reads the object rows back from an earlier database. Writing goes through VersionerCache,
 * which owns one connection with two prepared statements: open creates the tables and prepares
 * both, then each upsert or record_object binds a row and hands it to run_bound, which steps the
 * statement and readies it for the next. Reading is separate: read_object_records opens its own
 * read-only connection and returns a map whose records answer vouches_for. Write failures come
 * back as errors, whereas a failed read gives an empty map.
 */
#include "publisher/publisher_table.hpp"

#include <cassert>
#include <initializer_list>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "core/sqlite_file.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// The primary key on path is what the ON CONFLICT(path) clause of upsert_sql relies on. IF NOT
// EXISTS lets open run on a file that already has the table.
constexpr const char* create_table_sql = "CREATE TABLE IF NOT EXISTS versioner_files (\n"
                                         "                path TEXT PRIMARY KEY NOT NULL,\n"
                                         "                size INTEGER NOT NULL,\n"
                                         "                mtime_ns INTEGER NOT NULL,\n"
                                         "                hash TEXT NOT NULL,\n"
                                         "                object TEXT NOT NULL,\n"
                                         "                object_size INTEGER NOT NULL,\n"
                                         "                object_hash TEXT NOT NULL\n"
                                         "            );";

// The parameters ?1 to ?7 are bound by position in VersionerCache::upsert, so a column added or
// moved here must be moved there too.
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

// The key is the object, not the path: files with the same object share one row, and the row says
// nothing of where they are published.
constexpr const char* create_objects_table_sql = "CREATE TABLE IF NOT EXISTS encoded_objects (\n"
                                                 "                object TEXT PRIMARY KEY NOT NULL,\n"
                                                 "                size INTEGER NOT NULL,\n"
                                                 "                hash TEXT NOT NULL,\n"
                                                 "                object_size INTEGER NOT NULL,\n"
                                                 "                object_hash TEXT NOT NULL,\n"
                                                 "                encoder TEXT NOT NULL\n"
                                                 "            );";

// On a repeated object the old row is replaced whole, so its encoder and its hashes always come
// from the same call.
constexpr const char* record_object_sql = "INSERT OR REPLACE INTO encoded_objects\n"
                                          "                (object, size, hash, object_size, object_hash, encoder)\n"
                                          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// read_object_records fetches these columns by index, from 0 for object to 5 for encoder, so their
// order is part of its contract.
constexpr const char* read_objects_sql = "SELECT object, size, hash, object_size, object_hash, encoder\n"
                                         "             FROM encoded_objects";

// The file is deleted at the start of every run, so a crash costs nothing that
// flushes could save: without them a row is a few writes instead of several
// disk syncs, thousands of times per release.
constexpr const char* connection_settings_sql = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";

} // namespace

// Owns the handles. Each starts null and SQLite's finalize and close accept null, so a connection
// that open gave up on halfway is destroyed the same way as a complete one.
struct VersionerCache::Connection {
    sqlite3* database = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* record_object = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        // Statements go before the database: sqlite3_close_v2 would otherwise keep the connection
        // alive until the last of them was finalized.
        sqlite3_finalize(upsert);
        sqlite3_finalize(record_object);
        sqlite3_close_v2(database);
    }
};

VersionerCache::VersionerCache(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

// The moves and the destructor are defaulted here because Connection is only declared in the
// header, and unique_ptr needs the complete type to delete it. A moved-from cache holds no
// connection, so it may only be assigned to or destroyed.
VersionerCache::VersionerCache(VersionerCache&&) noexcept = default;
VersionerCache& VersionerCache::operator=(VersionerCache&&) noexcept = default;
VersionerCache::~VersionerCache() = default;

Result<VersionerCache> VersionerCache::open(const std::filesystem::path& cache_file)
{
    // Owned before anything can fail, so every early return below releases what was opened so far.
    auto connection = std::make_unique<Connection>();
    QUORL_TRY(open_sqlite_file(cache_file, "cache", connection->database,
                               { connection_settings_sql, create_table_sql, create_objects_table_sql }));
    // Both statements are compiled once and kept for the cache's lifetime, which is what
    // SQLITE_PREPARE_PERSISTENT tells SQLite to expect; each row then costs only binding and
    // stepping.
    for (auto [sql, statement] : { std::pair(upsert_sql, &connection->upsert),
                                   std::pair(record_object_sql, &connection->record_object) })
        if (sqlite3_prepare_v3(connection->database, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr)
            != SQLITE_OK)
            return std::unexpected(sqlite_error(connection->database));
    return VersionerCache(std::move(connection));
}

namespace {

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must stay alive until
// run_bound has stepped the statement and cleared its bindings. A view with a null data() binds
// SQL NULL, which the NOT NULL columns refuse.
int bind_text(sqlite3_stmt* statement, int index, std::string_view value)
{
    return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// SQLite integers are signed: a value of 2^63 or more is stored as a negative number, and
// read_object_records skips an object row that holds one as a size.
int bind_number(sqlite3_stmt* statement, int index, std::uint64_t value)
{
    return sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(value));
}

// Steps `statement` once, its values bound by the results in `bound`, and
// leaves it ready for the next row.
Result<void> run_bound(sqlite3* database, sqlite3_stmt* statement, std::initializer_list<int> bound)
{
    // The binds have already run, in list order, by the time this is entered; the first code that
    // is not SQLITE_OK is kept, and the statement is then not stepped at all.
    int code = SQLITE_OK;
    for (int result : bound)
        if (code == SQLITE_OK)
            code = result;
    // These statements return no rows, so SQLITE_DONE is the only result that means the row was
    // written.
    int stepped = code == SQLITE_OK ? sqlite3_step(statement) : code;
    Result<void> outcome;
    if (stepped != SQLITE_DONE)
        outcome = std::unexpected(sqlite_error(database));
    // Done after a failure too: a statement that was stepped but not reset refuses new binds.
    // Clearing drops the pointers to the caller's text, which may be gone after the return.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return outcome;
}

} // namespace

Result<void> VersionerCache::upsert(const ManifestEntry& entry, std::int64_t mtime_ns)
{
    assert(m_connection && "upsert on a moved-from VersionerCache");
    sqlite3_stmt* statement = m_connection->upsert;
    // The modification time is signed and bound as it is, so a time before the epoch keeps its
    // sign.
    return run_bound(m_connection->database, statement, {
                                                            bind_text(statement, 1, entry.path),
                                                            bind_number(statement, 2, entry.size),
                                                            sqlite3_bind_int64(statement, 3, mtime_ns),
                                                            bind_text(statement, 4, entry.hash),
                                                            bind_text(statement, 5, entry.object),
                                                            bind_number(statement, 6, entry.object_size),
                                                            bind_text(statement, 7, entry.object_hash),
                                                        });
}

Result<void> VersionerCache::record_object(const ManifestEntry& entry, std::string_view encoder)
{
    assert(m_connection && "record_object on a moved-from VersionerCache");
    sqlite3_stmt* statement = m_connection->record_object;
    return run_bound(m_connection->database, statement, {
                                                            bind_text(statement, 1, entry.object),
                                                            bind_number(statement, 2, entry.size),
                                                            bind_text(statement, 3, entry.hash),
                                                            bind_number(statement, 4, entry.object_size),
                                                            bind_text(statement, 5, entry.object_hash),
                                                            bind_text(statement, 6, encoder),
                                                        });
}

// All five fields must agree; one differing hash or another encoder is enough to refuse. The
// object's name is not compared, since a record does not hold it: the caller must have looked the
// record up under line.object.
bool ObjectRecord::vouches_for(const ManifestEntry& line, std::string_view our_encoder) const
{
    return encoder == our_encoder && size == line.size && hash == line.hash && object_size == line.object_size
        && object_hash == line.object_hash;
}

ObjectRecords read_object_records(const std::filesystem::path& cache_file)
{
    // A FIFO in its place would block the open; a link could lead anywhere.
    auto kind = platform::entry_kind(cache_file);
    if (!kind || *kind != platform::EntryKind::file)
        return {};
    sqlite3* database = nullptr;
    sqlite3_stmt* rows = nullptr;
    // Holds references, not copies, so it releases whatever the handles contain at the return.
    // That includes a failed open, after which SQLite may still have set a handle that needs
    // closing.
    struct Close {
        sqlite3*& database;
        sqlite3_stmt*& rows;
        ~Close()
        {
            sqlite3_finalize(rows);
            sqlite3_close_v2(database);
        }
    } close { database, rows };
    // SQLite takes file names as UTF-8 on every platform, and the named string keeps the bytes
    // alive during the open.
    std::u8string name = cache_file.u8string();
    // Read-only and without URI names: the file is only read, whatever its
    // name or its journal.
    if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &database,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK
        || sqlite3_prepare_v2(database, read_objects_sql, -1, &rows, nullptr) != SQLITE_OK)
        return {};
    // Copies the column, since SQLite's pointer lasts only until the next step. The length is
    // asked for after the text, because fetching the text may convert the value and change its
    // size.
    auto text = [&](int column) {
        const auto* bytes = sqlite3_column_text(rows, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), sqlite3_column_bytes(rows, column))
                     : std::string();
    };
    // An INTEGER column in SQLite can still hold text, which sqlite3_column_int64 would quietly
    // turn into a number, 'abc' into 0. The type is therefore checked first, and negative values
    // are refused before the cast could make them huge.
    auto number = [&](int column) -> std::optional<std::uint64_t> {
        if (sqlite3_column_type(rows, column) != SQLITE_INTEGER || sqlite3_column_int64(rows, column) < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(sqlite3_column_int64(rows, column));
    };
    ObjectRecords records;
    int stepped = SQLITE_ROW;
    // The loop ends on SQLITE_DONE or on an error such as a damaged page; the code is kept so that
    // the two can be told apart below.
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
        auto size = number(1);
        auto object_size = number(3);
        // A row that is not what this publisher writes vouches for nothing.
        if (!size || !object_size)
            continue;
        records.insert_or_assign(text(0), ObjectRecord { *size, text(2), *object_size, text(4), text(5) });
    }
    // A table read only in part is not trusted in part.
    if (stepped != SQLITE_DONE)
        return {};
    return records;
}

} // namespace quorl
