/*
 * Opens a SQLite file with shared connection settings and words SQLite's failures as Error values.
 * The steps run in a fixed order (folder, open, settings, the caller's setup texts), and the first
 * failure ends them.
 */
#include "core/sqlite_file.hpp"

#include <system_error>

#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr int busy_timeout_ms = 5000;

} // namespace

// Reads the connection's last error, so call it before another call on that connection replaces
// it.
Error sqlite_error(sqlite3* database)
{
    return make_error("{} (code {})", sqlite3_errmsg(database), sqlite3_extended_errcode(database));
}

Error sqlite_error(int code) { return make_error("{} (code {})", sqlite3_errstr(code), code); }

Result<void> open_sqlite_file(const std::filesystem::path& file, std::string_view what, sqlite3*& database,
                              std::initializer_list<const char*> setup)
{
    if (file.has_parent_path())
        QUORL_TRY(add_context(platform::create_folders(file.parent_path()),
                              fmt::format("failed to create cache dir {}", platform::display(file.parent_path()))));

    std::u8string name = file.u8string();
    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one
    // connection at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &database, flags, nullptr);
    if (code != SQLITE_OK) {
        // Without a handle there is no connection to ask, and only the returned code can be
        // worded.
        Error error = database ? sqlite_error(database) : sqlite_error(code);
        return std::unexpected(
            std::move(error).context(fmt::format("failed to open {} {}", what, platform::display(file))));
    }
    sqlite3_extended_result_codes(database, 1);
    // Set before the setup texts run, so they too wait up to 5000 ms for a lock.
    sqlite3_busy_timeout(database, busy_timeout_ms);

    // Each reads the file's header, so a file that is not a database fails
    // here rather than at the first lookup.
    for (const char* sql : setup) {
        if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(sqlite_error(database));
    }
    return {};
}

} // namespace quorl
