#pragma once

// What the engine's two SQLite files (the launcher's hash cache and the
// publisher's cache) share: how they are opened and how errors read.

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include <sqlite3.h>

#include "quorl/error.hpp"

namespace quorl {

// "{message} (code {extended code})"
Error sqlite_error(sqlite3* database);
Error sqlite_error(int code);

// Makes the file's folder if needed, opens the file for reading and writing
// (created if missing) with extended result codes and a busy time-out, then
// runs `setup` one text at a time. `database` is set as soon as SQLite
// returns a handle, also on failure: the caller closes it. `what` names the
// file in the message of a failed open ("failed to open {what} {file}").
Result<void> open_sqlite_file(const std::filesystem::path& file, std::string_view what, sqlite3*& database,
                              std::initializer_list<const char*> setup);

} // namespace quorl
