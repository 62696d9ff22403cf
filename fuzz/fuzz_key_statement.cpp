// A key statement file ("keys/<version>.txt"): its reader, its writers and
// the check of one statement after another. The file comes from the site
// before any of its signatures is checked, so the reader sees anything.
//
// Two keys with known seeds (RFC 8032's first two test vectors) sign the
// checked-in statements, so that inputs reach both outcomes of the successor
// check; the expected outcome is worked out here from each signature line on
// its own, not by counting the way the engine does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/utc_time.hpp"
#include "format/key_statement.hpp"
#include "format/signature.hpp"
#include "format/trust_state.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// The second is the key test builds carry as the built-in one.
constexpr std::string_view other_seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view anchor_seed_hex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

std::string anchor_key;
std::string other_key;
std::filesystem::path state_file;

bool is_lower_hex(std::string_view text, std::size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool same_statement(const KeyStatement& left, const KeyStatement& right)
{
    return left.version == right.version && left.expires == right.expires && left.roots == right.roots
        && left.threshold == right.threshold && left.release_keys == right.release_keys
        && left.release_reset == right.release_reset;
}

bool same_signatures(const std::vector<KeySignature>& left, const std::vector<KeySignature>& right)
{
    return std::ranges::equal(left, right, [](const KeySignature& a, const KeySignature& b) {
        return a.key == b.key && a.signature == b.signature;
    });
}

void check_keys(const std::vector<std::string>& keys)
{
    require(!keys.empty() && keys.size() <= max_statement_keys, "a statement names 1 to 16 keys in each list");
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        require(is_lower_hex(*it, 64), "every key is 64 lowercase hex digits");
        require(std::find(keys.begin(), it, *it) == it, "no key is named twice in one list");
    }
}

void check_shape(const SignedKeyStatement& parsed)
{
    const auto& statement = parsed.statement;
    require(statement.version >= 1 && statement.version <= max_trust_number, "the version is in 1..2^63-1");
    require(parse_utc_time(statement.expires).has_value(), "the expiry is a time");
    check_keys(statement.roots);
    check_keys(statement.release_keys);
    require(statement.threshold >= 1 && statement.threshold <= statement.roots.size(),
            "the threshold is between 1 and the number of roots");
    require(!statement.release_reset || *statement.release_reset <= max_trust_number,
            "a release reset is below 2^63");
    require(parsed.signed_line.find('\n') == std::string::npos, "the signed line is one line");
    // JSON has no place for a raw NUL; bytes after one would be signed yet
    // unread, and another reader would see another document.
    require(parsed.signed_line.find('\0') == std::string::npos, "the signed line is one JSON value and nothing else");
    require(parsed.signatures.size() <= max_key_signatures, "at most 16 signatures are kept");
    for (const auto& signature : parsed.signatures)
        require(is_lower_hex(signature.key, 64) && is_lower_hex(signature.signature, 128),
                "a signature line is a key and a signature in lowercase hex");
}

void check_round_trips(const SignedKeyStatement& parsed)
{
    // What the operator's tool writes and signs means what was read.
    const auto line = write_key_statement_line(parsed.statement);
    require(line.find('\n') == std::string::npos, "a written statement is one line");
    const auto file = line + "\n";
    auto reread = parse_key_statement(fuzz::as_bytes(file));
    require(reread.has_value(), "a written statement reads back");
    require(same_statement(parsed.statement, reread->statement), "a written statement reads back unchanged");
    require(reread->signed_line == line, "the signed line is the written line");
    require(reread->signatures.empty(), "a line alone carries no signature");
    require(write_key_statement_line(reread->statement) == line, "writing a statement is stable");

    const auto whole = write_key_statement_file(parsed.signed_line, parsed.signatures);
    auto reread_whole = parse_key_statement(fuzz::as_bytes(whole));
    require(reread_whole.has_value(), "a written statement file reads back");
    require(reread_whole->signed_line == parsed.signed_line, "the file keeps the signed bytes");
    require(same_statement(parsed.statement, reread_whole->statement), "the file keeps the statement");
    require(same_signatures(parsed.signatures, reread_whole->signatures), "the file keeps the signatures");
}

// Distinct keys of `keys` with at least one line of theirs that verifies.
std::size_t model_count(const SignedKeyStatement& parsed, const std::vector<bool>& verifies,
                        const std::vector<std::string>& keys)
{
    std::size_t count = 0;
    for (auto key = keys.begin(); key != keys.end(); ++key) {
        if (std::find(keys.begin(), key, *key) != key)
            continue;
        for (std::size_t i = 0; i < parsed.signatures.size(); ++i) {
            if (verifies[i] && parsed.signatures[i].key == *key) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void check_successor(const KeyStatement& trusted, const SignedKeyStatement& next, const std::vector<bool>& verifies)
{
    const bool expected = next.statement.version == trusted.version + 1
        && model_count(next, verifies, trusted.roots) >= trusted.threshold
        && model_count(next, verifies, next.statement.roots) >= next.statement.threshold;
    auto checked = check_statement_successor(trusted, next);
    require(checked.has_value() == expected,
            "a statement follows if and only if it is the next and enough roots of both signed it");
    if (!checked)
        require(!checked.error().chain().empty(), "a refusal says why");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto anchor_seed = parse_hex_32(anchor_seed_hex);
    auto other_seed = parse_hex_32(other_seed_hex);
    require(anchor_seed && other_seed, "the test seeds read");
    anchor_key = to_hex(public_key_of_seed(*anchor_seed));
    other_key = to_hex(public_key_of_seed(*other_seed));
    state_file = fuzz::scratch_folder() / "trust.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    auto parsed = parse_key_statement(fuzz::as_bytes(text));
    if (!parsed) {
        require(!parsed.error().chain().empty(), "a refusal says why");
        return 0;
    }
    require(text.starts_with(parsed->signed_line) && text.size() > parsed->signed_line.size()
                && text[parsed->signed_line.size()] == '\n',
            "the signed line is the file's first line");
    check_shape(*parsed);
    check_round_trips(*parsed);

    std::vector<bool> verifies;
    const auto line = fuzz::as_bytes(parsed->signed_line);
    for (const auto& signature : parsed->signatures) {
        auto key = parse_hex_32(signature.key);
        verifies.push_back(key && verify_signature(line, signature.signature, *key).has_value());
    }
    // The first statement after the built-in key, and any later one after a
    // statement that wants both test keys.
    check_successor(anchor_statement(anchor_key), *parsed, verifies);
    const KeyStatement both { .version = parsed->statement.version - 1, .expires = "2099-12-31T23:59:59Z",
                              .roots = { anchor_key, other_key }, .threshold = 2,
                              .release_keys = { anchor_key }, .release_reset = std::nullopt };
    check_successor(both, *parsed, verifies);

    // A statement taken is kept in the folder's state and read from there
    // on the next run: it must come back byte for byte.
    const TrustState state { .anchor = anchor_key, .statement = std::string(text), .highest_release = 0 };
    require(write_trust_state(state_file, state).has_value(), "a state with a statement can be written");
    auto kept = read_trust_state(state_file);
    require(kept && kept->statement == state.statement, "the state keeps a statement file byte for byte");
    return 0;
}
