/*
 * Turns one built-in key, a saved state and the documents a site serves into a yes or no for a
 * release. A TrustPosition carries the result between the steps: it is built from the state or the
 * bare key, moved forward by the statement walk, and then read by the signature check and the
 * claims check. Both checks judge by the statement the position holds when they are called, so
 * they belong after the walk. Each refusal comes back as an error that names the document or claim
 * at fault.
 */
#include "updater/release_trust.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "format/key_signatures.hpp"
#include "quorl/release_names.hpp"

namespace quorl {


TrustState TrustPosition::state() const
{
    // An empty text is saved as no statement at all; starting_position then derives the statement
    // from the anchor again.
    return { .anchor = anchor,
             .statement = statement_text.empty() ? std::nullopt : std::optional<std::string>(statement_text),
             .highest_release = highest_release };
}

TrustPosition starting_position(const std::optional<TrustState>& state, const std::string& anchor_hex)
{
    // The answer whenever the state is absent, does not parse or belongs to another key. Its floor
    // of 0 lets a release of any number through.
    TrustPosition anchor { .anchor = anchor_hex, .statement = anchor_statement(anchor_hex), .statement_text = {},
                           .highest_release = 0 };
    if (!state)
        return anchor;
    // Keeps the saved anchor even when anchor_hex is a later root, so state() goes on recording
    // the key the chain began with.
    TrustPosition kept { .anchor = state->anchor, .statement = anchor_statement(state->anchor),
                         .statement_text = {}, .highest_release = state->highest_release };
    if (state->statement) {
        auto parsed = parse_key_statement(std::as_bytes(std::span(*state->statement)));
        if (!parsed)
            return anchor;
        kept.statement = std::move(parsed->statement);
        kept.statement_text = *state->statement;
    }
    // A launcher built with a later root than the one its folder's chain
    // started from goes on with the chain once the chain has reached it;
    // any other key is another trust altogether.
    if (kept.anchor != anchor_hex && std::ranges::find(kept.statement.roots, anchor_hex) == kept.statement.roots.end())
        return anchor;
    return kept;
}

// The position changes in place, so statements taken before an error stay taken. From version 3,
// with 4 and 5 served and both taken, it asks for 4, 5 and 6, finds 6 absent and returns 2.
Result<std::uint64_t> take_newer_statements(TrustPosition& position, const DocumentFetch& fetch)
{
    std::uint64_t taken = 0;
    auto version = position.statement.version + 1;
    for (std::uint64_t read = 0; read < max_statements_per_run && version <= max_trust_number; ++read, ++version) {
        const auto name = key_statement_name(version);
        QUORL_ASSIGN_OR_RETURN(auto bytes, add_context(fetch(name, max_key_statement_bytes),
                                                       fmt::format("failed to read {}", name)));
        // The first absent number ends the walk, even if later ones exist; a failed fetch is an
        // error instead.
        if (!bytes)
            break;
        QUORL_ASSIGN_OR_RETURN(auto next, add_context(parse_key_statement(*bytes), fmt::format("invalid {}", name)));
        // The number inside must match the one in the name, so a statement served under another's
        // name is refused.
        if (next.statement.version != version)
            return std::unexpected(make_error("refused {}: it holds key statement {}", name, next.statement.version));
        QUORL_ASSIGN_OR_RETURN(auto step, add_context(next_statement_step(position.statement, next),
                                                      fmt::format("refused {}", name)));
        // The position stays put while the version moves on: from 3, if 4 is passed over, 5 is
        // checked against 3. The read still counts towards the limit, but not towards the result.
        if (step == StatementStep::pass_over)
            continue;
        // A reset can only lower the floor: with 40 installed, a reset to 25 gives 25 and one to
        // 60 leaves 40. It is read before the statement is moved from.
        if (next.statement.release_reset)
            position.highest_release = std::min(position.highest_release, *next.statement.release_reset);
        position.statement = std::move(next.statement);
        position.statement_text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        ++taken;
    }
    return taken;
}

Result<ServedSignatures> fetch_index_signatures(const DocumentFetch& fetch)
{
    // The fetch's errors name the file already.
    QUORL_ASSIGN_OR_RETURN(auto signatures, fetch(names::index_signatures_file, max_signature_bytes));
    // Once the list is served it decides alone: a malformed one is an error, not a reason to try
    // the single signature.
    if (signatures) {
        QUORL_ASSIGN_OR_RETURN(auto listed, add_context(parse_key_signatures(as_text(*signatures)),
                                                        fmt::format("invalid {}", names::index_signatures_file)));
        return ServedSignatures { std::move(listed), std::nullopt };
    }
    QUORL_ASSIGN_OR_RETURN(auto single, fetch(names::index_signature_file, max_signature_bytes));
    if (!single)
        return std::unexpected(make_error("the site serves neither {} nor {}", names::index_signatures_file,
                                          names::index_signature_file));
    return ServedSignatures { {}, std::string(trim_blanks(as_text(*single))) };
}

Result<void> check_index_signatures(std::span<const std::byte> index_bytes, const ServedSignatures& signatures,
                                    const TrustPosition& position)
{
    auto listed = signatures.listed;
    // The single signature does not say whose it is, so it is paired with each release key in
    // turn; one match is enough.
    if (signatures.single)
        for (const auto& key : position.statement.release_keys)
            listed.push_back({ key, *signatures.single });
    if (count_verified_keys(index_bytes, listed, position.statement.release_keys) == 0)
        return std::unexpected(make_error("Ed25519 signature mismatch: no release key of key statement {} signed it",
                                          position.statement.version)
                                   .context("files.txt signature verification failed"));
    return {};
}

Result<void> check_index_claims(const MainIndex& index, const TrustPosition& position,
                                const IndexExpectations& expected)
{
    const auto& statement = position.statement;
    if (!statement.expires.empty()) {
        QUORL_ASSIGN_OR_RETURN(auto expires, parse_utc_time(statement.expires));
        if (expected.now > expires)
            return std::unexpected(make_error(
                "the key statement {} expired on {}; the operator has not signed a new one", statement.version,
                statement.expires));
    }
    // An index made under statement 5 is refused while the position is at 4; one made under 4 or
    // earlier passes this test.
    if (index.keys && *index.keys > statement.version)
        return std::unexpected(make_error("the release is signed under key statement {}, which the site does not serve",
                                          *index.keys));
    // Version 0 is the bare anchor, where these fields may be missing. A missing channel is not
    // refused here, since it counts as the empty one below.
    if (statement.version > 0) {
        if (!index.release || !index.expires || !index.product)
            return std::unexpected(make_error(
                "the index gives no release number, expiry or product, which releases under key statements must give"));
    }
    if (index.expires) {
        QUORL_ASSIGN_OR_RETURN(auto expires, parse_utc_time(*index.expires));
        if (expected.now > expires)
            return std::unexpected(make_error("the release expired on {}; the update site has not been refreshed",
                                              *index.expires));
    }
    if (index.product && *index.product != expected.product)
        return std::unexpected(make_error("the release is for {}, not for {}", *index.product, expected.product));
    if (index.product && index.channel.value_or("") != expected.channel)
        return std::unexpected(make_error("the release is for the channel \"{}\", not for \"{}\"",
                                          index.channel.value_or(""), expected.channel));
    // An equal number passes, so the installed release can be taken again: with a floor of 12, 12
    // passes and 11 does not. A missing number counts as 0 and passes only while the floor is 0.
    if (index.release.value_or(0) < position.highest_release)
        return std::unexpected(make_error("release {} is older than release {}, which this game folder has installed",
                                          index.release.value_or(0), position.highest_release));
    return {};
}

} // namespace quorl
