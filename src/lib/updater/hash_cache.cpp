#include "updater/hash_cache.hpp"

#include <algorithm>
#include <cassert>
#include <functional>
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

// Valid until the statement steps again.
std::string_view column_view(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // sqlite3_column_bytes after sqlite3_column_text: the UTF-8 length.
    int length = sqlite3_column_bytes(statement, column);
    return text ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view();
}

std::string column_text(sqlite3_stmt* statement, int column) { return std::string(column_view(statement, column)); }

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

// The rows held for lookups, compactly: a client of 100,000 files has as many
// rows, and a map of strings would hold five heap blocks for each. Paths live
// in one block of text; an open-addressing table of row numbers finds them.
class LocalHashCache::Rows {
public:
    void reserve(std::size_t rows)
    {
        m_rows.reserve(rows);
        // About the length of a game's paths; an unused reservation costs no memory.
        m_text.reserve(rows * 64);
        grow_table(rows);
    }

    // `hash`: none for a hash text that is not a digest, so that the row answers nothing.
    void assign(std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::optional<Digest> hash)
    {
        const std::size_t path_hash = hash_of(path);
        std::size_t slot = find_slot(path, path_hash);
        if (m_slots[slot].index != empty) {
            Row& row = m_rows[m_slots[slot].index];
            row.size = size;
            row.mtime_ns = mtime_ns;
            row.has_hash = hash.has_value();
            row.hash = hash.value_or(Digest {});
            return;
        }
        Row row(m_text.size(), size, mtime_ns, hash.value_or(Digest {}), static_cast<std::uint32_t>(path.size()),
                hash.has_value());
        m_text.append(path);
        m_rows.push_back(row);
        m_slots[slot] = { static_cast<std::uint32_t>(m_rows.size() - 1), tag_of(path_hash) };
        if (m_rows.size() * 2 > m_slots.size())
            grow_table(m_rows.size());
    }

    // The row of `path`, whatever it says; none when there is none.
    const HeldRow* find(std::string_view path) const
    {
        if (m_slots.empty())
            return nullptr;
        std::uint32_t index = m_slots[find_slot(path, hash_of(path))].index;
        return index == empty ? nullptr : &m_rows[index];
    }

private:
    static constexpr std::uint32_t empty = 0xffffffff;

    struct Row : HeldRow {
        std::size_t text_offset = 0;
        std::uint32_t path_length = 0; // a path is a file name, far below 4 GiB

        Row(std::size_t text_offset, std::int64_t size, std::int64_t mtime_ns, Digest hash,
            std::uint32_t path_length, bool has_hash)
            : HeldRow { size, mtime_ns, hash, has_hash }
            , text_offset(text_offset)
            , path_length(path_length)
        {
        }
    };
    // A row's number, and part of its path's hash: most probes that meet
    // another path end without reading it.
    struct Slot {
        std::uint32_t index = empty;
        std::uint32_t tag = 0;
    };

    static std::size_t hash_of(std::string_view path) { return std::hash<std::string_view> {}(path); }
    static std::uint32_t tag_of(std::size_t path_hash) { return static_cast<std::uint32_t>(path_hash >> 32); }

    std::string_view path_of(const Row& row) const
    {
        return std::string_view(m_text).substr(row.text_offset, row.path_length);
    }

    // The slot that holds `path`'s row, or the empty slot where it would go.
    std::size_t find_slot(std::string_view path, std::size_t path_hash) const
    {
        const std::size_t mask = m_slots.size() - 1;
        const std::uint32_t tag = tag_of(path_hash);
        for (std::size_t slot = path_hash & mask;; slot = (slot + 1) & mask) {
            const Slot& held = m_slots[slot];
            if (held.index == empty || (held.tag == tag && path_of(m_rows[held.index]) == path))
                return slot;
        }
    }

    // Room for `rows` rows at no more than half full.
    void grow_table(std::size_t rows)
    {
        std::size_t size = 16;
        while (size < rows * 2 + 2)
            size *= 2;
        if (size <= m_slots.size())
            return;
        m_slots.assign(size, Slot {});
        for (std::size_t index = 0; index < m_rows.size(); ++index) {
            const std::size_t path_hash = hash_of(path_of(m_rows[index]));
            m_slots[find_slot(path_of(m_rows[index]), path_hash)]
                = { static_cast<std::uint32_t>(index), tag_of(path_hash) };
        }
    }

    std::string m_text;
    std::vector<Row> m_rows;
    std::vector<Slot> m_slots;
};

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
        m_rows->assign(path, size, mtime_ns, digest_from_text(hash));
    return {};
}

Result<void> LocalHashCache::upsert_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                                         const Digest& hash)
{
    auto digits = digest_digits(hash);
    return upsert_hash(path, size, mtime_ns, std::string_view(digits.data(), digits.size()));
}

// About how many rows the table holds, read without a pass over them: rows
// get rowids one after another, and an upsert keeps a row's. A table made
// elsewhere may give anything, so the answer is capped; 0 when unknown.
std::size_t LocalHashCache::row_count_hint()
{
    constexpr std::int64_t most = std::int64_t { 1 } << 22;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_connection->database, "SELECT max(rowid) FROM local_hashes", -1, &statement, nullptr)
        != SQLITE_OK)
        return 0;
    std::int64_t rows = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(rows, 0, most));
}

Result<void> LocalHashCache::load_rows(std::size_t expected_rows)
{
    if (m_rows)
        return {};
    auto rows = std::make_unique<Rows>();
    rows->reserve(expected_rows ? expected_rows : row_count_hint());
    QUORL_TRY(each_row([&](std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::string_view hash) {
        rows->assign(path, size, mtime_ns, digest_from_text(hash));
    }));
    m_rows = std::move(rows);
    return {};
}

const Digest* LocalHashCache::cached_hash(std::string_view path, std::int64_t size, std::int64_t mtime_ns) const
{
    const HeldRow* row = held_row(path);
    return row ? row->vouches_for(size, mtime_ns) : nullptr;
}

const LocalHashCache::HeldRow* LocalHashCache::held_row(std::string_view path) const
{
    assert(m_rows && "held_row before load_rows");
    return m_rows->find(path);
}

Result<void> LocalHashCache::each_row(
    const std::function<void(std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::string_view hash)>&
        take)
{
    assert(m_connection && "reading the rows of a moved-from LocalHashCache");
    Connection& connection = *m_connection;
    QUORL_ASSIGN_OR_RETURN(sqlite3_stmt * statement,
                           connection.statement(connection.select_all, select_all_sql));
    StatementUse use(statement);
    for (;;) {
        int code = sqlite3_step(statement);
        if (code == SQLITE_DONE)
            return {};
        if (code != SQLITE_ROW)
            return std::unexpected(sqlite_error(connection.database));
        take(column_view(statement, 0), sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2),
             column_view(statement, 3));
    }
}

Result<std::unordered_map<std::string, CachedHash>> LocalHashCache::load_all(std::size_t expected_rows)
{
    std::unordered_map<std::string, CachedHash> rows;
    rows.reserve(expected_rows);
    QUORL_TRY(each_row([&](std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::string_view hash) {
        rows.insert_or_assign(std::string(path), CachedHash { size, mtime_ns, std::string(hash) });
    }));
    return rows;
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
