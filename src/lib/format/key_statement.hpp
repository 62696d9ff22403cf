#pragma once

// A key statement: what the operator's root keys, kept offline, say about the
// keys that sign releases. Served as "keys/<version>.txt": one line of JSON,
// the statement, then the root keys' signatures over the exact bytes of that
// line (key_signatures.hpp).
//
// Statement N+1 is taken after statement N only when enough of N's roots
// (N's threshold) and enough of its own roots (its own threshold) signed it:
// trust moves from root to root one statement at a time, and a statement
// that names new roots proves it was meant by the old ones and can be used
// by the new ones. Version 0 is no file: it is the key built into the
// launcher, the one root, which until a statement says otherwise is also the
// one release key (a release tree from before statements existed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/key_signatures.hpp"
#include "quorl/error.hpp"

namespace quorl {

struct KeyStatement {
    std::uint64_t version = 0;
    // "YYYY-MM-DDTHH:MM:SSZ"; empty only for version 0, which never expires.
    std::string expires;
    std::vector<std::string> roots;
    std::uint32_t threshold = 1;
    std::vector<std::string> release_keys;
    // The highest release number a launcher remembers is lowered to this
    // when it takes this statement: a release signed with a number far too
    // high (a leaked key's) or a rollback the operator wants.
    std::optional<std::uint64_t> release_reset;
};

struct SignedKeyStatement {
    KeyStatement statement;
    // The first line, as signed (without its line break).
    std::string signed_line;
    std::vector<KeySignature> signatures;
};

// A statement file is never read past this.
inline constexpr std::uint64_t max_key_statement_bytes = 64u << 10;
// Versions and release numbers stay below 2^63, so that every reader, a
// signed 64-bit one included, holds them.
inline constexpr std::uint64_t max_trust_number = (std::uint64_t { 1 } << 63) - 1;
// Keys a statement may name in each list.
inline constexpr std::size_t max_statement_keys = 16;

inline constexpr std::string_view key_statement_type = "quorl key statement";

// The structure only: the signatures are read, not verified.
Result<SignedKeyStatement> parse_key_statement(std::span<const std::byte> bytes);
// The first line of a statement file; the caller signs it.
std::string write_key_statement_line(const KeyStatement& statement);
std::string write_key_statement_file(std::string_view signed_line, std::span<const KeySignature> signatures);

// Version 0: the built-in root, also the release key until a statement is taken.
KeyStatement anchor_statement(std::string root_key_hex);

// Whether `next` may follow `trusted`: the next version, signed by enough of
// the roots of both.
Result<void> check_statement_successor(const KeyStatement& trusted, const SignedKeyStatement& next);

// What a launcher at `trusted` does with the next statement the site serves.
// A launcher still at its built-in key (version 0) passes over statements
// that neither follow from it nor name it, and takes the first that names
// it among its roots, signed by enough of them: a launcher built after a
// root rotation starts where its root came in. Past version 0 a statement
// that does not follow is refused.
enum class StatementStep { take, pass_over };
Result<StatementStep> next_statement_step(const KeyStatement& trusted, const SignedKeyStatement& next);

// "keys/7.txt": where statement 7 is served, below the index's base.
std::string key_statement_name(std::uint64_t version);

} // namespace quorl
