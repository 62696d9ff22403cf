#pragma once

// The operator's folder of key statements, "<N>.txt" for N = 1, 2, ...: what
// `quorl keys sign` adds to and what a release copies under "keys/".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/utc_time.hpp"
#include "format/key_statement.hpp"
#include "quorl/error.hpp"

namespace quorl {

struct StatementFile {
    SignedKeyStatement statement;
    // The file's exact bytes, which a release serves unchanged.
    std::string bytes;
};

// Every "<N>.txt" of `folder` (N written without leading zeros; other
// entries are not statements and are passed over), in version order. Each
// must be the statement its name says, and the versions 1 to the highest
// must all be there. A missing folder is an error; an empty one gives none.
Result<std::vector<StatementFile>> read_key_statement_folder(const std::filesystem::path& folder);

// What a launcher would take: each statement after the one before it, the
// first after the root `anchor_hex` (the build's) or, when the publisher
// does not know the launchers' root (empty), after its own roots alone; and
// the latest unexpired at `now` and naming `release_key_hex` among its
// release keys. None given is an error.
Result<void> check_key_statement_chain(const std::vector<StatementFile>& statements, std::string_view anchor_hex,
                                       std::string_view release_key_hex, UtcSeconds now);

// read_key_statement_folder and check_key_statement_chain, with the folder
// named in every refusal; at least one statement.
Result<std::vector<StatementFile>> read_checked_key_statements(const std::filesystem::path& folder,
                                                               std::string_view anchor_hex,
                                                               std::string_view release_key_hex, UtcSeconds now);

// Writes the statements under `release_root`/keys/, as the site serves them.
Result<void> copy_key_statements(const std::vector<StatementFile>& statements,
                                 const std::filesystem::path& release_root);

} // namespace quorl
