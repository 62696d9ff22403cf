#pragma once

// What publishing and re-signing share: the numbers and times an index
// carries beside its contents, and the signatures of "files.txt".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "quorl/error.hpp"

namespace quorl {

// The build stamp's time as the integer YYYYMMDDHHMMSS: a default release
// number that rises from one publish to the next without the operator
// keeping count (while the publishing machine's clock does not go back).
std::uint64_t release_number_at(UtcSeconds time);

// The index's release number: `given`, refused at 2^63 or above, or the
// stamp's.
Result<std::uint64_t> release_number(std::optional<std::uint64_t> given, UtcSeconds now);

// `now` + `lifetime` as a signed document writes it; a lifetime of no day
// or of more than a century is refused.
Result<std::string> expiry_after(UtcSeconds now, std::chrono::days lifetime);

struct IndexSignatures {
    // "files.txt.signatures": one line, the release key's.
    std::string signatures;
    // "files.txt.sig": the one signature launchers built before release
    // keys verify, by the legacy seed when one is set, else the release key.
    std::string legacy_signature;
    std::string release_key_hex;
    std::string legacy_key_hex;
};

// Signs with the seeds of the environment, each read for this call and wiped.
Result<IndexSignatures> sign_index(std::span<const std::byte> index_bytes);

// The regular file `file`, whole; one longer than `limit` is an error.
Result<std::string> read_text_capped(const std::filesystem::path& file, std::uint64_t limit);

// Writes `text` into `file`, created or truncated.
Result<void> write_text(const std::filesystem::path& file, std::string_view text);

// Writes `text` beside `file` under a temporary name and renames it over
// `file`: a reader of `file` sees the old bytes or the new, never a part.
Result<void> replace_text(const std::filesystem::path& file, std::string_view text);

} // namespace quorl
