/*
 * Checks how signed key statements are read: each file is built as text, a JSON line followed by a
 * line holding a public key and its signature over that JSON. Small helpers make the keys, the
 * JSON and the signed file. One test writes a statement and reads it back, another feeds in
 * malformed variants and looks at the error chain. The last test pins down the UTC time form in
 * which a statement's expiry is written.
 */
#include "format/key_statement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "core/utc_time.hpp"
#include "format/signature.hpp"

namespace quorl {
namespace {

// A key is 32 bytes, so 64 hex digits; another digit gives another key.
std::string key_hex(char digit) { return std::string(64, digit); }

// The line signed by a real key, so that only the structure is at stake.
std::string statement_file(const std::string& line)
{
    Bytes32 seed {};
    // The signature covers the line without its newline, which is added only when the file is put
    // together.
    auto signature = sign_bytes(seed, std::as_bytes(std::span(line)));
    return line + "\n" + to_hex(public_key_of_seed(seed)) + " " + signature.value() + "\n";
}

// Arguments are pasted in as raw JSON, so lists come with their own brackets and quotes.
// `release_reset` is left out.
std::string line_with(const std::string& roots, const std::string& threshold, const std::string& release_keys,
                      const std::string& version = "1")
{
    return R"({"type":"quorl key statement","version":)" + version + R"(,"expires":"2030-01-01T00:00:00Z","roots":)"
        + roots + R"(,"threshold":)" + threshold + R"(,"release_keys":)" + release_keys + "}";
}

TEST(KeyStatement, WrittenStatementsReadBackAsWritten)
{
    // The three numbers differ (7, 2, 41), so a mix-up between fields would show.
    KeyStatement statement { .version = 7, .expires = "2031-02-28T23:59:59Z", .roots = { key_hex('a'), key_hex('b') },
                             .threshold = 2, .release_keys = { key_hex('c') }, .release_reset = 41 };
    const auto file = statement_file(write_key_statement_line(statement));
    auto read = parse_key_statement(std::as_bytes(std::span(file)));
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(read->statement.version, 7u);
    EXPECT_EQ(read->statement.expires, statement.expires);
    EXPECT_EQ(read->statement.roots, statement.roots);
    EXPECT_EQ(read->statement.threshold, 2u);
    EXPECT_EQ(read->statement.release_keys, statement.release_keys);
    EXPECT_EQ(read->statement.release_reset, 41u);
    // One signature is enough to be read although the threshold is 2: parsing does not hold the
    // signature count against the threshold.
    EXPECT_EQ(read->signatures.size(), 1u);
}

TEST(KeyStatement, RefusesStatementsThatCouldMeanTwoThings)
{
    const std::string one = "[\"" + key_hex('a') + "\"]";
    const std::string two = "[\"" + key_hex('a') + "\",\"" + key_hex('b') + "\"]";
    std::string seventeen = "[";
    // At size 1 only the bracket is there, so the first key gets no comma. The 17th digit repeats
    // the first, yet the row below expects the complaint about the count.
    for (char digit : std::string("0123456789abcdef0"))
        seventeen += (seventeen.size() > 1 ? ",\"" : "\"") + std::string(63, 'e') + digit + "\"";
    seventeen += "]";
    struct Row {
        const char* why;
        std::string file;
        // A fragment sought anywhere in the error chain; an empty one matches any chain, so that
        // row asks only for a refusal.
        const char* error;
    };
    const std::vector<Row> rows {
        { "no threshold can be met", statement_file(line_with(one, "2", one)), "invalid threshold 2 for 1 roots" },
        { "a threshold of none", statement_file(line_with(one, "0", one)), "invalid threshold 0" },
        { "a root named twice would count twice", statement_file(line_with("[\"" + key_hex('a') + "\",\"" + key_hex('a') + "\"]", "2", one)),
          "names " },
        { "no release key", statement_file(line_with(one, "1", "[]")), "`release_keys` names no key" },
        { "keys in capitals are another text of the same key", statement_file(line_with("[\"" + std::string(64, 'A') + "\"]", "1", one)),
          "expected 64 lowercase hex digits" },
        { "more keys than any operator needs", statement_file(line_with(seventeen, "1", one)), "more than 16 keys" },
        { "version 0 is the built-in key", statement_file(line_with(one, "1", one, "0")), "invalid statement version 0" },
        { "another document", statement_file(R"({"type":"index","version":1})"), "not a key statement" },
        { "no signature at all", line_with(one, "1", one), "has no signature" },
        { "a signature line of another shape", line_with(one, "1", one) + "\n" + key_hex('a') + "\n", "signature line 1" },
        { "a key given twice", statement_file(R"({"type":"quorl key statement","version":1,"version":2})"), "" },
        { "an expiry in local time", statement_file(line_with(one, "1", one).replace(line_with(one, "1", one).find("00Z"), 3, "00+01")),
          "invalid time" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto read = parse_key_statement(std::as_bytes(std::span(row.file)));
        // Stops the whole test at the first file accepted, since there is no error to read then.
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().chain().find(row.error), std::string::npos) << read.error().chain();
    }
}

TEST(UtcTime, ReadsOnlyRealInstantsInTheOneForm)
{
    // 2028 is a leap year; the same day in 2027 is refused below.
    EXPECT_EQ(format_utc_time(parse_utc_time("2028-02-29T23:59:59Z").value()), "2028-02-29T23:59:59Z");
    EXPECT_EQ(parse_utc_time("1970-01-01T00:00:10Z").value().time_since_epoch().count(), 10);
    for (const char* wrong : { "2027-02-29T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:00:60Z",
                               "2027-01-01 00:00:00Z", "2027-01-01T00:00:00", "2027-1-01T00:00:00Z",
                               "+027-01-01T00:00:00Z", "2027-01-01T00:00:00.5Z" }) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(parse_utc_time(wrong));
    }
}

} // namespace
} // namespace quorl
