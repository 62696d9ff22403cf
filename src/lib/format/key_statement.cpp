/*
 * Reads and writes key statements and decides whether one may replace the statement trusted so
 * far. parse_key_statement checks size, fields and signature format, but verifies no signature;
 * next_statement_step does that, through check_statement_successor and count_verified_keys, over
 * the stored first line. A caller starts from anchor_statement and must pass each parsed statement
 * through next_statement_step before relying on its keys.
 */
#include "format/key_statement.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "format/json_fields.hpp"

namespace quorl {

namespace {

using json_fields::ObjectReader;

Result<std::vector<std::string>> read_keys(const ObjectReader& reader, std::string_view field)
{
    QUORL_ASSIGN_OR_RETURN(auto keys, reader.optional_strings(field));
    // optional_strings gives an empty list for an absent or null field, so this one check refuses
    // a missing field as well as an empty array.
    if (keys.empty())
        return std::unexpected(make_error("`{}` names no key", field));
    if (keys.size() > max_statement_keys)
        return std::unexpected(make_error("`{}` names more than {} keys", field, max_statement_keys));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!is_public_key_text(keys[i]))
            return std::unexpected(make_error("`{}` holds \"{}\": expected 64 lowercase hex digits", field, keys[i]));
        // Searches only the keys before this one. Repeats must go because the threshold is
        // compared with the length of the list, while signatures are counted by distinct key:
        // roots A, A with threshold 2 would pass that comparison, yet never reach more than 1.
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) != keys.begin() + static_cast<std::ptrdiff_t>(i))
            return std::unexpected(make_error("`{}` names {} twice", field, keys[i]));
    }
    return keys;
}

Result<KeyStatement> read_statement_line(std::string_view line)
{
    QUORL_ASSIGN_OR_RETURN(auto document, json_fields::parse_document(line));
    QUORL_ASSIGN_OR_RETURN(auto root, ObjectReader::from(document));
    QUORL_ASSIGN_OR_RETURN(auto type, root.string("type"));
    if (type != key_statement_type)
        return std::unexpected(make_error("not a key statement: `type` is \"{}\"", type));
    KeyStatement statement;
    QUORL_ASSIGN_OR_RETURN(statement.version, root.u64("version"));
    // Zero is kept for the built-in anchor. The upper bound also keeps `trusted.version + 1` in
    // check_statement_successor from wrapping around.
    if (statement.version == 0 || statement.version > max_trust_number)
        return std::unexpected(make_error("invalid statement version {}", statement.version));
    QUORL_ASSIGN_OR_RETURN(statement.expires, root.string("expires"));
    // Only the form of the time is checked here; the text is kept as written, and nothing is
    // compared with the current time.
    QUORL_TRY(parse_utc_time(statement.expires));
    QUORL_ASSIGN_OR_RETURN(statement.roots, read_keys(root, "roots"));
    QUORL_ASSIGN_OR_RETURN(statement.threshold, root.u32("threshold"));
    // Needs the roots read first. With 3 roots, thresholds 1 to 3 pass; 0 would ask for no
    // signature at all, and 4 could never be met.
    if (statement.threshold == 0 || statement.threshold > statement.roots.size())
        return std::unexpected(make_error("invalid threshold {} for {} roots", statement.threshold,
                                          statement.roots.size()));
    QUORL_ASSIGN_OR_RETURN(statement.release_keys, read_keys(root, "release_keys"));
    QUORL_ASSIGN_OR_RETURN(statement.release_reset, root.optional_u64("release_reset"));
    if (statement.release_reset && *statement.release_reset > max_trust_number)
        return std::unexpected(make_error("invalid release_reset {}", *statement.release_reset));
    return statement;
}

} // namespace

Result<SignedKeyStatement> parse_key_statement(std::span<const std::byte> bytes)
{
    if (bytes.size() > max_key_statement_bytes)
        return std::unexpected(make_error("key statement larger than {} bytes", max_key_statement_bytes));
    const auto text = as_text(bytes);
    const auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::unexpected(make_error("key statement has no signature"));
    SignedKeyStatement signed_statement;
    // The exact bytes before the first line break are kept, even a "\r", because the signatures
    // cover them. Writing the parsed fields out again could give different bytes and make good
    // signatures fail.
    signed_statement.signed_line = std::string(text.substr(0, end));
    QUORL_ASSIGN_OR_RETURN(signed_statement.statement, read_statement_line(signed_statement.signed_line));
    QUORL_ASSIGN_OR_RETURN(signed_statement.signatures, parse_key_signatures(text.substr(end + 1)));
    return signed_statement;
}

std::string write_key_statement_line(const KeyStatement& statement)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["type"] = key_statement_type;
    line["version"] = statement.version;
    line["expires"] = statement.expires;
    line["roots"] = statement.roots;
    line["threshold"] = statement.threshold;
    line["release_keys"] = statement.release_keys;
    if (statement.release_reset)
        line["release_reset"] = *statement.release_reset;
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // result stays one line, as parse_key_statement needs when it cuts at the first "\n".
    return line.dump();
}

std::string write_key_statement_file(std::string_view signed_line, std::span<const KeySignature> signatures)
{
    return fmt::format("{}\n{}", signed_line, write_key_signatures(signatures));
}

KeyStatement anchor_statement(std::string root_key_hex)
{
    return { .version = 0, .expires = {}, .roots = { root_key_hex }, .threshold = 1,
             .release_keys = { root_key_hex }, .release_reset = std::nullopt };
}

Result<void> check_statement_successor(const KeyStatement& trusted, const SignedKeyStatement& next)
{
    const auto& statement = next.statement;
    if (statement.version != trusted.version + 1)
        return std::unexpected(make_error("key statement {} is not the one after {}", statement.version,
                                          trusted.version));
    // Both counts run over the same signatures, so a root in both lists counts on each side. Going
    // from roots A, B to roots B, C, each with threshold 2, takes three signatures: A and B meet
    // the old threshold, B and C the new one.
    const auto line = std::as_bytes(std::span(next.signed_line));
    const auto by_trusted = count_verified_keys(line, next.signatures, trusted.roots);
    if (by_trusted < trusted.threshold)
        return std::unexpected(make_error("key statement {} is signed by {} of the {} roots of statement {} it needs",
                                          statement.version, by_trusted, trusted.threshold, trusted.version));
    const auto by_own = count_verified_keys(line, next.signatures, statement.roots);
    if (by_own < statement.threshold)
        return std::unexpected(make_error("key statement {} is signed by {} of the {} of its own roots it needs",
                                          statement.version, by_own, statement.threshold));
    return {};
}

Result<StatementStep> next_statement_step(const KeyStatement& trusted, const SignedKeyStatement& next)
{
    auto follows = check_statement_successor(trusted, next);
    if (follows)
        return StatementStep::take;
    // Past the anchor there is no other way in, so the reason the successor check gave is the
    // error returned.
    if (trusted.version != 0)
        return std::unexpected(std::move(follows).error());
    const auto& statement = next.statement;
    // Relies on `trusted` having at least one root, as anchor_statement gives it.
    const auto& built_in = trusted.roots.front();
    if (std::ranges::find(statement.roots, built_in) == statement.roots.end())
        return StatementStep::pass_over;
    // Reached at version 0 when the successor check failed but the statement names the built-in
    // key. The version is not compared here: at root A, statement 3 with roots A, B and threshold
    // 2 is taken if both signed it. Too few signatures is an error, not a reason to pass over.
    const auto by_own = count_verified_keys(std::as_bytes(std::span(next.signed_line)), next.signatures,
                                            statement.roots);
    if (by_own < statement.threshold)
        return std::unexpected(make_error("key statement {} is signed by {} of the {} of its own roots it needs",
                                          statement.version, by_own, statement.threshold));
    return StatementStep::take;
}

std::string key_statement_name(std::uint64_t version) { return fmt::format("keys/{}.txt", version); }

} // namespace quorl
