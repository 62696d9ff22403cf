/*
 * Exercises reading, checking, holding and writing a manifest, a text with one JSON object per
 * line. Most tests walk a table: small helpers build the text, the parser returns entries or an
 * error, and the result is compared field by field or message by message. A read error has an
 * outer message, which for a bad line gives its number, and a cause with the detail. Two tests
 * compare readers instead: one against a reference reader, one between the overload that takes a
 * runtime and the one that does not. The rest cover the compact in-memory form, the list checks
 * and the writer.
 */
#include "format/manifest.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorl/runtime.hpp"
#include "support/files.hpp"
#include "support/manifest_reference.hpp"

namespace quorl {
namespace {

// A digest that passes the hash rule: exactly 64 lowercase hex characters. The default arguments
// of line() view this string, so it has to stay alive as long as the tests run.
const std::string digest(64, 'a');

std::string line(std::string_view path, std::string_view object = "versionado/aa/x.zst",
                 std::string_view hash = digest, std::string_view object_hash = digest)
{
    // Doubled braces are how fmt writes a literal brace; single pairs are the slots. The argument
    // order follows the slots, with hash before object, unlike the parameter order. Error columns
    // expected further down depend on this exact text: with the path Maps/a.unr and the defaults
    // it is 232 characters long.
    return fmt::format(R"({{"path":"{}","size":1,"hash":"{}","object":"{}","object_size":2,"object_hash":"{}"}})",
                       path, hash, object, object_hash);
}

// Reduces entries to their paths, keeping order and repeats, so a table can state its expectation
// as a short list. The other fields are not looked at here; ReadsEveryField covers them.
std::vector<std::string> paths_of(const std::vector<ManifestEntry>& entries)
{
    std::vector<std::string> paths;
    for (const auto& entry : entries)
        paths.push_back(entry.path);
    return paths;
}

using Paths = std::vector<std::string>;

TEST(Manifest, ReadsValidManifests)
{
    // The paths are expected in the order of the lines and spelled as in the text.
    struct Case {
        const char* reason;
        std::string text;
        Paths paths;
    };
    // Text without entries is a valid, empty manifest, not an error. Blanks, tabs and carriage
    // returns around an object are skipped. Letter case is ignored when a top-level name is
    // checked, yet the entry keeps the spelling it came with, and a fully identical repeat is
    // neither refused nor merged.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only blank lines", "\n \n\t\r\n\n", {}},
        {"one line with its newline", line("system_en/l2.exe") + "\n", {"system_en/l2.exe"}},
        {"last line without newline", line("Maps/a.unr") + "\n" + line("Maps/b.unr"), {"Maps/a.unr", "Maps/b.unr"}},
        {"CRLF line ends", line("Maps/a.unr") + "\r\n" + line("Maps/b.unr") + "\r\n", {"Maps/a.unr", "Maps/b.unr"}},
        {"blanks around lines", "  \t" + line("Maps/a.unr") + " \r\n\n", {"Maps/a.unr"}},
        {"same path twice is kept twice", line("Maps/a.unr") + "\n" + line("Maps/a.unr"),
         {"Maps/a.unr", "Maps/a.unr"}},
        {"case folded top-level names", line("SYSTEM_EN/L2.EXE") + "\n" + line("launcher-secundario.EXE"),
         {"SYSTEM_EN/L2.EXE", "launcher-secundario.EXE"}},
        {"unknown keys ignored",
         R"({"mode":"0644","path":"Textures/t.utx","size":1,"hash":")" + digest
             + R"(","object":"versionado/aa/x.zst","object_size":2,"object_hash":")" + digest + R"(","x":[{}]})",
         {"Textures/t.utx"}},
        {"object in a deeper folder", line("Maps/a.unr", "versionado/a/b/c/d.zst"), {"Maps/a.unr"}},
    };
    for (const auto& test_case : cases) {
        // Adds the reason to a failure message, since one test body runs the whole table.
        SCOPED_TRACE(test_case.reason);
        auto entries = parse_jsonl_manifest(test_case.text);
        // Has to be fatal, because the next line dereferences the result. The streamed text is
        // evaluated only when the assertion fails, so error() is not called on a result that holds
        // entries. A failure here also ends the test, leaving later cases unrun.
        ASSERT_TRUE(entries.has_value()) << entries.error().chain();
        EXPECT_EQ(paths_of(*entries), test_case.paths);
    }
}

TEST(Manifest, ReadsEveryField)
{
    // The keys come in the reverse of the usual order, so fields must be matched by name and not
    // by position. The two hashes differ (b and c), which would reveal a swap. The sizes sit at
    // both ends of the range: 0, and 18446744073709551615, which is 2^64-1 and does not fit a
    // signed or floating-point detour.
    auto entries = parse_jsonl_manifest(
        R"({"object_hash":")" + std::string(64, 'b') + R"(","object_size":18446744073709551615,)"
        R"("object":"versionado/cc/c.zst","hash":")" + std::string(64, 'c') + R"(","size":0,"path":"music/a b.ogg"})");
    ASSERT_TRUE(entries.has_value()) << entries.error().chain();
    ASSERT_EQ(entries->size(), 1u);
    // The extra parentheses keep the commas of the initializer from being taken as separate macro
    // arguments.
    EXPECT_EQ(entries->front(), (ManifestEntry {.path = "music/a b.ogg",
                                                .size = 0,
                                                .hash = std::string(64, 'c'),
                                                .object = "versionado/cc/c.zst",
                                                .object_size = 18446744073709551615u,
                                                .object_hash = std::string(64, 'b')}));
}

TEST(Manifest, RejectsBadManifests)
{
    // Expected failure of one text, split by level: outer is compared with the top message alone,
    // cause_chain with everything beneath it.
    struct Case {
        const char* reason;
        std::string text;
        std::string outer;        // the message a player sees
        const char* cause_chain;  // nullptr: no cause
    };
    // 232 characters long, which gives the columns below: a comma right after it is column 233,
    // and a second object after one space starts at column 234. Its first 40 characters end two
    // letters into the hash, hence the last read text "aa and an error at column 41.
    const std::string good = line("Maps/a.unr");
    const Case cases[] = {
        // Line numbers count every line, blank or not.
        {"bad entry after two blank lines", "\n  \n" + line("other/x.txt"), "invalid manifest entry at line 3",
         "path is outside versioned directories: other/x.txt"},
        {"bad entry after CRLF blank lines", "\r\n\r\n" + good + "\r\n" + line("readme.txt") + "\r\n",
         "invalid manifest entry at line 4", "path is outside versioned directories: readme.txt"},
        {"path with a parent step", line("system_en/../a"), "invalid manifest entry at line 1",
         "invalid manifest path system_en/../a"},
        {"object outside the store", line("Maps/a.unr", "objects/ab/x.zst"), "invalid manifest entry at line 1",
         "object must be under versionado/: objects/ab/x.zst"},
        {"store name capitalised", line("Maps/a.unr", "Versionado/ab/x.zst"), "invalid manifest entry at line 1",
         "object must be under versionado/: Versionado/ab/x.zst"},
        {"store folder itself", line("Maps/a.unr", "versionado"), "invalid manifest entry at line 1",
         "object must be under versionado/: versionado"},
        // The path rules run before the prefix rule.
        {"object with an empty piece", line("Maps/a.unr", "versionado//x.zst"), "invalid manifest entry at line 1",
         "invalid manifest path versionado//x.zst"},
        {"63-character hash", line("Maps/a.unr", "versionado/aa/x.zst", std::string(63, 'a')),
         "invalid manifest entry at line 1", "manifest hashes must be 64-char BLAKE3 hex strings"},
        {"65-character object hash", line("Maps/a.unr", "versionado/aa/x.zst", digest, std::string(65, 'a')),
         "invalid manifest entry at line 1", "manifest hashes must be 64-char BLAKE3 hex strings"},
        // The hash names the temporary files: nothing but hex may reach a path.
        {"hash that walks out of the temporary folder",
         line("Maps/a.unr", "versionado/aa/x.zst", "../../../../../../../../../../../../../../../../../../../tmp/pwn"),
         "invalid manifest entry at line 1", "manifest hashes must be 64-char BLAKE3 hex strings"},
        {"uppercase hex hash", line("Maps/a.unr", "versionado/aa/x.zst", std::string(64, 'A')),
         "invalid manifest entry at line 1", "manifest hashes must be 64-char BLAKE3 hex strings"},
        {"object hash with an escaped NUL",
         line("Maps/a.unr", "versionado/aa/x.zst", digest, std::string(63, 'a') + "\\u0000"),
         "invalid manifest entry at line 1", "manifest hashes must be 64-char BLAKE3 hex strings"},
        {"path with an escaped control character", line("Maps/a\\u0001.unr"), "invalid manifest entry at line 1",
         "invalid manifest path Maps/a\x01.unr"},
        {"two objects on one line", good + " " + good, "invalid manifest JSONL line 1",
         "parse error at line 1, column 234: syntax error while parsing value - unexpected '{'; expected end of "
         "input"},
        {"text after the object", good + "\n" + good + ",", "invalid manifest JSONL line 2",
         "parse error at line 1, column 233: syntax error while parsing value - unexpected ','; expected end of "
         "input"},
        {"line cut short", good + "\n" + good.substr(0, 40), "invalid manifest JSONL line 2",
         "parse error at line 1, column 41: syntax error while parsing value - invalid string: missing closing "
         "quote; last read: '\"aa'"},
        {"missing key", R"({"path":"Maps/a.unr","size":1,"hash":"h","object":"o","object_size":2})",
         "invalid manifest JSONL line 1", "missing field `object_hash`"},
        {"key twice", R"({"path":"Maps/a.unr","path":"Maps/b.unr"})", "invalid manifest JSONL line 1",
         "duplicate field `path`"},
        {"negative size", R"({"path":"Maps/a.unr","size":-1})", "invalid manifest JSONL line 1",
         "invalid type for `size`: expected unsigned integer, found signed integer"},
        {"size as text", R"({"path":"Maps/a.unr","size":"1"})", "invalid manifest JSONL line 1",
         "invalid type for `size`: expected unsigned integer, found string"},
        {"path null", R"({"path":null})", "invalid manifest JSONL line 1",
         "invalid type for `path`: expected string, found null"},
        {"array line", "[]", "invalid manifest JSONL line 1", "invalid type: expected object, found array"},
        // Spellings are compared once every line has passed on its own.
        {"case-insensitive collision", line("Maps/a.unr") + "\n" + line("maps/A.unr"),
         "case-insensitive path collision between Maps/a.unr and maps/A.unr", nullptr},
        {"collision after a repeat", good + "\n" + good + "\n" + line("MAPS/a.unr"),
         "case-insensitive path collision between Maps/a.unr and MAPS/a.unr", nullptr},
        // Both lines would repair one file, towards two contents: every run
        // would end in a failed validation and download again.
        {"one path, two contents", good + "\n" + line("Maps/a.unr", "versionado/bb/y.zst", std::string(64, 'b')),
         "path Maps/a.unr listed twice", nullptr},
        {"one path, two objects of one content", good + "\n" + line("Maps/a.unr", "versionado/aa/y.zst"),
         "path Maps/a.unr listed twice", nullptr},
        {"one path twice after a repeat", good + "\n" + good + "\n" + line("Maps/a.unr", "versionado/aa/x.zst", digest,
                                                                         std::string(64, 'c')),
         "path Maps/a.unr listed twice", nullptr},
        {"bad line wins over an earlier collision", line("Maps/a.unr") + "\n" + line("maps/A.unr") + "\n{",
         "invalid manifest JSONL line 3",
         "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
         "expected string literal"},
        {"first bad line ends the read", line("x.txt") + "\n{", "invalid manifest entry at line 1",
         "path is outside versioned directories: x.txt"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto entries = parse_jsonl_manifest(test_case.text);
        ASSERT_FALSE(entries.has_value());
        // message() leaves the cause out, so a wrong outer text and a wrong cause show up as
        // separate failures.
        EXPECT_EQ(entries.error().message(), test_case.outer);
        // Conflicts between two entries must have no cause at all; the checks below would
        // dereference a null pointer for them.
        if (!test_case.cause_chain) {
            EXPECT_EQ(entries.error().cause(), nullptr);
            continue;
        }
        ASSERT_NE(entries.error().cause(), nullptr);
        EXPECT_EQ(entries.error().cause()->chain(), test_case.cause_chain);
    }
}

// The engine reads lines with simdjson and leaves every line it does not
// take on the fast way to nlohmann's reader; the outcome, entries or message,
// must be the one of the reader that used nlohmann alone.
TEST(Manifest, ReadsAsTheNlohmannReader)
{
    // No expected outcome is stored, because the reference reader supplies it at run time.
    struct Case {
        const char* reason;
        std::string text;
    };
    const std::string good = line("Maps/a.unr");
    // Keys and values after the six fields: the entry must stay the same.
    auto with = [&](std::string_view tail) { return good.substr(0, good.size() - 1) + "," + std::string(tail) + "}"; };
    // Splices the size in as raw text, not as a number, so spellings that no integer type could
    // hold or print, such as -0, 01 or 1e2, reach the parser unchanged.
    auto sized = [&](std::string_view size) {
        return R"({"path":"Maps/a.unr","size":)" + std::string(size) + R"(,"hash":")" + digest
            + R"(","object":"versionado/aa/x.zst","object_size":2,"object_hash":")" + digest + R"("})";
    };
    // The cases gather inputs where two JSON readers could plausibly disagree: the end of the
    // buffer, integer limits around 2^63 and 2^64, number spellings, duplicate keys, escapes,
    // ill-formed UTF-8, stray control characters and deep nesting. Many sit under an unknown key,
    // whose value is ignored but still has to be judged as the reference judges it.
    const Case cases[] = {
        {"plain lines, the last one near the end of the text", good + "\n" + line("Maps/b.unr")},
        {"a short last line, read from a padded copy", good + "\n{}"},
        {"size zero", sized("0")},
        {"size minus zero, a signed integer to nlohmann", sized("-0")},
        {"size 2^63, beyond signed 64 bits", sized("9223372036854775808")},
        {"size 2^64-1", sized("18446744073709551615")},
        {"size 2^64, beyond unsigned 64 bits", sized("18446744073709551616")},
        {"size with a fraction", sized("1.0")},
        {"size with an exponent", sized("1e2")},
        {"size with a leading zero", sized("01")},
        {"size as true", sized("true")},
        {"unknown key given twice", with(R"("x":1,"x":2)")},
        {"unknown key twice, nested", with(R"("x":{"y":1,"y":2})")},
        {"unknown key with an array", with(R"("x":[1,{"a":null}])")},
        {"unknown number beyond double", with(R"("x":1e400)")},
        {"unknown integer beyond 64 bits", with(R"("x":123456789012345678901234567890)")},
        {"unknown string with a lone surrogate", with(R"("x":"\ud800")")},
        {"unknown string with a surrogate pair", with(R"("x":"\ud83d\ude00")")},
        {"raw ill-formed UTF-8 in an unknown string", with("\"x\":\"\xc3\x28\"")},
        {"raw control character in a string", with("\"x\":\"a\x01" "b\"")},
        {"escaped key spelling a known key twice", with(R"("p\u0061th":"Maps/b.unr")")},
        {"key with an escape, unknown", with(R"("\u0000":0)")},
        {"byte order mark before the object", "\xef\xbb\xbf" + good},
        {"form feed inside the line", with("\f\"x\":1")},
        {"carriage return inside the line", with("\r\"x\":1")},
        {"deep nesting under an unknown key", with(R"("x":)" + std::string(2000, '[') + std::string(2000, ']'))},
        {"a bare string line", R"("text")"},
        {"a number line", "12"},
        {"two objects", "{} {}"},
        {"NUL byte after the object", good + std::string(1, '\0')},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto expected = test::parse_jsonl_manifest_reference(test_case.text);
        auto read = parse_jsonl_manifest(test_case.text);
        // Both readers must first agree on success or failure. The streamed text is built only on
        // disagreement, when exactly one side holds an error, and the conditional picks that side.
        ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? expected.error().chain() : read.error().chain());
        // The whole chain is compared on failure, so the wording and position of the innermost
        // parse error count too, not just the outer message.
        if (read)
            EXPECT_EQ(*read, *expected);
        else
            EXPECT_EQ(read.error().chain(), expected.error().chain());
    }
}

// A manifest of a few megabytes is read in runs on the workers: the entries,
// their order and the line a message names must not depend on that.
TEST(Manifest, ReadOnWorkersAsInOneRun)
{
    std::string text = "\n";
    // Five-digit padding gives every line the same length and a distinct path. At 238 bytes a
    // line, newline included, the text comes to about 2.9 million bytes, enough to be split among
    // the workers.
    for (int i = 0; i < 12000; ++i)
        text += line(fmt::format("Maps/m{:05}.unr", i)) + "\n";
    Runtime runtime(4);

    // The overload without a runtime gives the yardstick for the shared read, and again for the
    // text with gaps further down.
    auto alone = parse_jsonl_manifest(text);
    auto shared = parse_jsonl_manifest(text, runtime);
    ASSERT_TRUE(alone.has_value()) << alone.error().chain();
    ASSERT_TRUE(shared.has_value()) << shared.error().chain();
    EXPECT_EQ(*shared, *alone);
    ASSERT_EQ(shared->size(), 12000u);
    EXPECT_EQ(shared->back().path, "Maps/m11999.unr");

    // Blank lines in every run leave gaps that the entries close up.
    std::string gaps;
    // Every 997th entry, starting with entry 0, is followed by two extra blank lines, one ended by
    // CRLF and one holding spaces. That makes 13 places spread over the text, the last after entry
    // 11964. The entries themselves are unchanged, so the result must equal the one without gaps.
    for (int i = 0; i < 12000; ++i)
        gaps += line(fmt::format("Maps/m{:05}.unr", i)) + (i % 997 == 0 ? "\n\r\n  \n" : "\n");
    auto gaps_shared = parse_jsonl_manifest(gaps, runtime);
    ASSERT_TRUE(gaps_shared.has_value()) << gaps_shared.error().chain();
    EXPECT_EQ(*gaps_shared, *alone);

    struct Case {
        const char* reason;
        std::string text;
        std::string message;
    };
    // Returns a copy of the text with the line of entry `at` replaced. An empty `changed` stands
    // for the original text; passing the result of another call instead stacks two replacements,
    // as the first case does.
    auto replaced = [&](int at, const std::string& with, std::string changed = {}) {
        if (changed.empty())
            changed = text;
        auto old = line(fmt::format("Maps/m{:05}.unr", at));
        // The search is for the complete old line, which occurs once because its path is unique.
        // The entry must still be present: if an earlier replacement had removed it, find would
        // give npos and replace would throw.
        changed.replace(changed.find(old), old.size(), with);
        return changed;
    };
    // The expected messages are those of a front-to-back read. With bad entries at 7000 and 11000
    // the lower line wins, whichever worker finishes first. The collision pairs entry 0 with entry
    // 11999, so it can be found only by comparing across runs, and the earlier spelling is named
    // first.
    const Case cases[] = {
        { "bad entries in the third and fourth runs: the first is named",
          replaced(7000, line("x.txt"), replaced(11000, line("y.txt"))), "invalid manifest entry at line 7002" },
        { "bad line in the last run", replaced(11990, "{"), "invalid manifest JSONL line 11992" },
        { "collision between the first and the last run", replaced(11999, line("maps/M00000.unr")),
          "case-insensitive path collision between Maps/m00000.unr and maps/M00000.unr" },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto result = parse_jsonl_manifest(test_case.text, runtime);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), test_case.message);
    }
}

// The compact form drops an object name only when the hash gives it back.
TEST(Manifest, CompactFormGivesBackEveryField)
{
    // Starts with 0f and goes on with e, so the folder taken from the first two digits can be told
    // from the rest of the hash.
    const std::string hash = "0f" + std::string(62, 'e');
    const std::string other = std::string(64, '1');
    // Only the first name can be rebuilt from the hash. The others are near misses, each off in
    // one respect: folder, case of the extension, an extra letter, another digest, a lost slash,
    // and finally an unrelated name. A loose comparison would drop one of them and give back the
    // wrong name.
    const std::vector<std::string> objects = {
        "versionado/0f/" + hash + ".zst", // the name the hash gives
        "versionado/0e/" + hash + ".zst",
        "versionado/0f/" + hash + ".ZST",
        "versionado/0f/" + hash + ".zstd",
        "versionado/0f/" + other + ".zst",
        "versionado/0f" + hash + ".zst",
        "versionado/aa/x.zst",
    };
    std::string text;
    std::vector<ManifestEntry> expected;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Sizes follow the index and the object hash alternates between equal to the hash and
        // different from it, so values attached to the wrong entry would be noticed.
        expected.push_back({ .path = fmt::format("Maps/m{}.unr", i),
                             .size = i,
                             .hash = hash,
                             .object = objects[i],
                             .object_size = 1000 + i,
                             .object_hash = i % 2 ? other : hash });
        text += line(expected.back().path, objects[i], hash, expected.back().object_hash);
        // line() writes fixed sizes, so they are patched afterwards. rfind picks the line just
        // appended rather than an earlier one. The opening quote in the pattern keeps it from
        // matching inside "object_size", and 8 and 15 are the lengths of the two patterns.
        text.replace(text.rfind(R"("size":1)"), 8, fmt::format(R"("size":{})", i));
        text.replace(text.rfind(R"("object_size":2)"), 15, fmt::format(R"("object_size":{})", 1000 + i));
        text += "\n";
    }
    auto manifest = read_manifest(text);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().chain();
    EXPECT_EQ(manifest->entries(), expected);

    // Builds the same compact form straight from entries, without going through text.
    auto rebuilt = Manifest::from_entries(expected);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().chain();
    EXPECT_EQ(rebuilt->entries(), expected);

    // Takes out entry 0, whose name is derived, and entry 3, whose name is stored. The remaining
    // entries must still find their own names and hashes after the removal. With seven
    // single-digit paths, each suffix matches exactly one entry.
    manifest->erase_if([](std::string_view path) { return path.ends_with("0.unr") || path.ends_with("3.unr"); });
    std::erase_if(expected, [](const ManifestEntry& entry) {
        return entry.path.ends_with("0.unr") || entry.path.ends_with("3.unr");
    });
    EXPECT_EQ(manifest->entries(), expected);
}

TEST(Manifest, ListChecksReturnTheEntryErrorUnwrapped)
{
    ManifestEntry good {.path = "Maps/a.unr", .size = 1, .hash = digest, .object = "versionado/aa/x.zst",
                        .object_size = 2, .object_hash = digest};
    auto bad = good;
    bad.object = "cdn/x.zst";
    // The bad entry sits between good ones, so the check must look past the first. No line number
    // is added, since a plain list has no lines; the chain is the bare rule message.
    auto result = validate_manifest_entries({good, bad, good});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "object must be under versionado/: cdn/x.zst");
    EXPECT_TRUE(validate_manifest_entries({}).has_value());
    EXPECT_TRUE(validate_manifest_entry(good).has_value());

    // An exact repeat passes, as it does in the parser; the same path with another hash does not.
    EXPECT_TRUE(validate_manifest_entries({good, good}).has_value());
    auto other_content = good;
    other_content.hash = std::string(64, 'b');
    result = validate_manifest_entries({good, other_content});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "path Maps/a.unr listed twice");
}

TEST(Manifest, WritesOneCompactLinePerEntry)
{
    test::TempDir dir;
    auto file = dir / "files_client.txt";
    test::write_file(file, std::string(4096, 'x')); // must be truncated

    // The second path has a non-ASCII letter, which must stay raw UTF-8, and quotes, which must be
    // escaped. Its size is the largest 64-bit unsigned value and its object size is 0.
    const std::vector<ManifestEntry> entries = {
        {.path = "system_en/l2.exe", .size = 1234, .hash = std::string(64, '1'),
         .object = "versionado/11/" + std::string(64, '1') + ".zst", .object_size = 99,
         .object_hash = std::string(64, '2')},
        {.path = "Maps/caf\xc3\xa9 \"q\".unr", .size = 18446744073709551615u, .hash = std::string(64, '3'),
         .object = "versionado/33/x.zst", .object_size = 0, .object_hash = std::string(64, '4')},
    };
    auto written = write_jsonl_manifest(file, entries);
    ASSERT_TRUE(written.has_value()) << written.error().chain();

    // Written out by hand instead of with line(), which does not escape and fixes the sizes. It
    // pins the key order, the absence of spaces, and the newline after the last entry too.
    const std::string expected
        = R"({"path":"system_en/l2.exe","size":1234,"hash":")" + std::string(64, '1')
        + R"(","object":"versionado/11/)" + std::string(64, '1') + R"(.zst","object_size":99,"object_hash":")"
        + std::string(64, '2') + "\"}\n"
        + "{\"path\":\"Maps/caf\xc3\xa9 \\\"q\\\".unr\",\"size\":18446744073709551615,\"hash\":\""
        + std::string(64, '3') + R"(","object":"versionado/33/x.zst","object_size":0,"object_hash":")"
        + std::string(64, '4') + "\"}\n";
    auto content = test::read_file(file);
    EXPECT_EQ(content, expected);

    // What the writer produces must be accepted by the reader and give equal entries, escapes
    // included.
    auto read = parse_jsonl_manifest(content);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(*read, entries);

    // No entries makes an empty file, not an error, and the two lines written before must be gone.
    ASSERT_TRUE(write_jsonl_manifest(file, {}).has_value());
    EXPECT_EQ(test::read_file(file), "");
}

TEST(Manifest, WriteFailures)
{
    test::TempDir dir;
    // The parent folder does not exist and the writer is not to create it. The list is empty, so
    // the failure can come only from opening the file.
    auto file = dir / "missing" / "files_client.txt";
    auto result = write_jsonl_manifest(file, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "failed to create " + file.string());
    ASSERT_NE(result.error().cause(), nullptr);
    // Error 2 is the system's ENOENT, kept as the cause beneath the message that names the file.
    EXPECT_EQ(result.error().cause()->message(), "No such file or directory (os error 2)");

    // Text that JSON cannot carry is refused, not mangled.
    ManifestEntry entry {.path = "Maps/\xff.unr", .size = 1, .hash = digest, .object = "versionado/aa/x.zst",
                         .object_size = 2, .object_hash = digest};
    // A lone 0xFF byte is never valid UTF-8. The outer message repeats the path with its raw byte,
    // and the cause gives the position counted from zero: M, a, p, s and the slash take 0 to 4, so
    // the byte is at index 5.
    auto unwritable = write_jsonl_manifest(dir / "files_system.txt", {entry});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().message(), "cannot write manifest entry Maps/\xff.unr");
    ASSERT_NE(unwritable.error().cause(), nullptr);
    EXPECT_EQ(unwritable.error().cause()->chain(), "invalid UTF-8 byte at index 5: 0xFF");
}

} // namespace
} // namespace quorl
