#pragma once

// Whether a signed release may be installed: the key statements walked from
// the launcher's built-in key (or from where the game folder's trust state
// left off), the index's signatures by a release key the latest statement
// names, and what the index says of itself (not expired, for this game, not
// older than what the folder has installed). Used by the check and by the
// release verifier; holds no I/O of its own beyond the fetch it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "format/key_statement.hpp"
#include "format/trust_state.hpp"
#include "quorl/error.hpp"

namespace quorl {

struct TrustPosition {
    std::string anchor;
    // The latest statement taken, or the anchor's (version 0).
    KeyStatement statement;
    // Its file as served; empty for the anchor's.
    std::string statement_text;
    std::uint64_t highest_release = 0;

    TrustState state() const;
};

// Where a run starts: the folder's state when it grew from this anchor (or
// has reached it by a root rotation), else the anchor itself.
TrustPosition starting_position(const std::optional<TrustState>& state, const std::string& anchor_hex);

// A document below the index's base, whole, read no further than `limit`
// (a longer one is an error); none when the site does not have it.
using DocumentFetch =
    std::function<Result<std::optional<std::vector<std::byte>>>(std::string_view name, std::uint64_t limit)>;

// A hostile site could otherwise serve statements for ever; a launcher this
// far behind goes on from here at its next run.
inline constexpr std::uint64_t max_statements_per_run = 1000;

// Takes every later statement the site has, in order, each checked against
// the one before (next_statement_step). How many were taken; the position
// moves with each.
Result<std::uint64_t> take_newer_statements(TrustPosition& position, const DocumentFetch& fetch);

// The signatures of "files.txt" as the site serves them: the release keys'
// ("files.txt.signatures"), or, from a site published before there were
// any, the one signature of "files.txt.sig", which must then be a release
// key's. Read beside the index, before the statements are walked, so that
// the two are read as close together as they can be.
struct ServedSignatures {
    std::vector<KeySignature> listed;
    std::optional<std::string> single;
};
Result<ServedSignatures> fetch_index_signatures(const DocumentFetch& fetch);

// Whether the signatures hold one by a release key of the position's statement.
Result<void> check_index_signatures(std::span<const std::byte> index_bytes, const ServedSignatures& signatures,
                                    const TrustPosition& position);

struct IndexExpectations {
    std::string product;
    std::string channel;
    UtcSeconds now;
};

// Everything but the signature: the statement and the index unexpired, the
// index for this product and channel, its release not older than the
// folder's. Releases published before these fields existed are taken only
// while no key statement is: then nothing but the signature can be asked.
Result<void> check_index_claims(const MainIndex& index, const TrustPosition& position,
                                const IndexExpectations& expected);

} // namespace quorl
