/*
 * Tests the JSON main index in both directions and the decisions taken from it. Text goes through
 * parse into a MainIndex, accept_main_index then judges its schema and formats, and
 * write_main_index turns a record back into exact bytes. From an index, selected_manifest picks
 * one manifest with its promised size and hash, which set the read limit and are later checked
 * against the bytes received. Most tests are tables of cases compared by the full error text, so a
 * change of wording in the reader shows up here. The tests share only constants and helpers that
 * build fresh input, so they can run in any order.
 */
#include "format/index.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace quorl {
namespace {

// A view, not a copy: the text must live as long as the span is used. A temporary passed straight
// to parse lasts until that full expression ends.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

Result<MainIndex> parse(std::string_view text) { return parse_main_index(bytes_of(text)); }

// BLAKE3 digest of the three bytes "abc", so it serves both as a well-formed hash and as the true
// one for that content.
constexpr std::string_view hash_of_abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
// BLAKE3 digest of no bytes at all, the true hash of an empty manifest.
constexpr std::string_view hash_of_nothing = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// A valid compact index with `members` spliced in before "manifests".
std::string index_with(std::string_view members,
                       std::string_view manifests = R"("system":"files_system.txt","client":"files_client.txt")")
{
    std::string text = R"({"schema":1,"server":"Quorl","build_id":"20250131-235959","base_url":"",)";
    text += R"("hash":"blake3","compression":"zstd",)";
    // Spliced in as it is, so it must be empty or end with a comma. The keys written above it are
    // already present, so repeating one, such as "server", makes a duplicate.
    text += members;
    text += R"("manifests":{)";
    // Only the members, without the surrounding braces and without a trailing comma. The line
    // below closes this object and the document.
    text += manifests;
    text += "}}";
    return text;
}

// The record that index_with("") describes. Launcher, patches, mirrors and the manifests' sizes
// and hashes stay unset, so a test adds just what it is about.
MainIndex sample_index()
{
    MainIndex index;
    index.schema = 1;
    index.server = "Quorl";
    index.build_id = "20250131-235959";
    index.base_url = "";
    index.hash = "blake3";
    index.compression = "zstd";
    index.manifests.system = "files_system.txt";
    index.manifests.client = "files_client.txt";
    return index;
}

TEST(Index, ReadsThePublishedLayout)
{
    auto text = test::read_file(std::filesystem::path(QUORL_TEST_DATA_DIR) / "signed_index" / "files.txt");
    auto index = parse(text);
    ASSERT_TRUE(index.has_value()) << index.error().chain();
    EXPECT_EQ(index->schema, 1u);
    EXPECT_EQ(index->server, "Quorl");
    EXPECT_EQ(index->build_id, "20250131-235959");
    EXPECT_EQ(index->base_url, "");
    EXPECT_EQ(index->hash, "blake3");
    EXPECT_EQ(index->compression, "zstd");
    EXPECT_EQ(index->manifests.system, "files_system.txt");
    EXPECT_EQ(index->manifests.client, "files_client.txt");
    // A size or hash that isn't in the text stays unset and doesn't become 0 or an empty string,
    // which would be a promise to check against.
    EXPECT_FALSE(index->manifests.system_size || index->manifests.client_size || index->manifests.system_hash
                 || index->manifests.client_hash);
    EXPECT_FALSE(index->launcher.has_value());
    EXPECT_FALSE(index->patches.has_value());
    EXPECT_TRUE(accept_main_index(*index).has_value());
    // What the publisher writes is what was signed, byte for byte.
    EXPECT_EQ(write_main_index(*index), text);
}

TEST(Index, AcceptedVariants)
{
    struct Case {
        const char* reason;
        std::string text;
    };
    // Absent, null and empty all count as no launcher details, and unknown keys are skipped at
    // each level. The key "hash" may stand both at the top and inside "launcher", because
    // duplicates are looked for within one object only.
    const Case cases[] = {
        {"launcher absent", index_with("")},
        {"launcher null", index_with(R"("launcher":null,)")},
        {"launcher empty", index_with(R"("launcher":{},)")},
        {"launcher with explicit nulls", index_with(R"("launcher":{"version":null,"object":null,"hash":null},)")},
        {"unknown keys everywhere",
         index_with(R"("extra":[1,{"a":2}],"launcher":{"channel":"beta"},)",
                    R"("system":"s","client":"c","mirror":{"x":1})")},
        {"blank base_url", R"({"schema":1,"server":"","build_id":"","base_url":"  ","hash":"blake3",)"
                           R"("compression":"zstd","manifests":{"system":"s","client":"c"}})"},
        {"white space around the document", "\r\n  " + index_with("") + "\n\t"},
        {"same key name in different objects", index_with(R"("launcher":{"hash":null},)")},
        // Keys of later formats, object and array values included, as a
        // launcher that predates them meets them.
        {"unknown object and array at the top",
         index_with(R"("delta":{"list":"files_delta.txt","size":{"x":[1,2]}},"origins":["a",{"b":[]}],)")},
        {"patches null", index_with(R"("patches":null,)")},
        {"unknown keys inside patches",
         index_with(R"("patches":{"list":"files_patches.txt","size":0,"hash":")" + std::string(hash_of_nothing)
                    + R"(","format":{"level":3}},)")},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto index = parse(test_case.text);
        ASSERT_TRUE(index.has_value()) << index.error().chain();
        // Reading and accepting are separate steps. A variant has to pass both, so a blank
        // base_url is no ground for refusal in either.
        EXPECT_TRUE(accept_main_index(*index).has_value());
    }
}

TEST(Index, ReadsLauncherAndManifestDigests)
{
    // 18446744073709551615 is 2^64 - 1, the largest size the field can hold. A detour through
    // floating point would round it, so it shows that the number stays an integer.
    auto index = parse(index_with(
        R"("launcher":{"version":"2.1","hash":null},)",
        R"("system":"s.txt","client":"c.txt","system_size":18446744073709551615,"client_size":0,)"
        R"("system_hash":"aa","client_hash":"")"));
    ASSERT_TRUE(index.has_value()) << index.error().chain();
    EXPECT_EQ(index->manifests.system_size, 18446744073709551615u);
    // Zero is a real value and must arrive as set, unlike the null size further down.
    EXPECT_EQ(index->manifests.client_size, 0u);
    EXPECT_EQ(index->manifests.system_hash, "aa");
    // The reader takes manifest hashes as they come, even "aa" or an empty text. This differs from
    // the hash in "patches", whose form is checked while reading.
    EXPECT_EQ(index->manifests.client_hash, "");
    ASSERT_TRUE(index->launcher.has_value());
    EXPECT_EQ(index->launcher->version, "2.1");
    // The object key is missing and the hash key is null, and both end up as an unset value.
    EXPECT_FALSE(index->launcher->object.has_value());
    EXPECT_FALSE(index->launcher->hash.has_value());

    // A null size reads as no promise, the same as leaving the key out.
    auto without_digests = parse(index_with("", R"("system":"s","client":"c","system_size":null)"));
    ASSERT_TRUE(without_digests.has_value()) << without_digests.error().chain();
    EXPECT_FALSE(without_digests->manifests.system_size.has_value());
}

TEST(Index, RejectedByTheReader)
{
    struct Case {
        const char* reason;
        std::string text;
        const char* error;
    };
    // Faults are found in a fixed order. {"schema":4294967296} lacks nearly every field but is
    // reported for its number, 2^32, one more than 32 bits hold. When "manifests" is given twice,
    // the duplicate is reported although the first value also has the wrong type. Type errors name
    // the full path, such as `manifests.client_size`, while duplicates name the bare key.
    const Case cases[] = {
        {"missing server", R"({"schema":1,"build_id":"","base_url":"","hash":"blake3","compression":"zstd",)"
                           R"("manifests":{"system":"s","client":"c"}})",
         "missing field `server`"},
        {"missing manifests", R"({"schema":1,"server":"","build_id":"","base_url":"","hash":"blake3",)"
                              R"("compression":"zstd"})",
         "missing field `manifests`"},
        {"missing client manifest", index_with("", R"("system":"s")"), "missing field `manifests.client`"},
        {"server twice", index_with(R"("server":"Other",)"), "duplicate field `server`"},
        {"key twice inside manifests", index_with("", R"("system":"s","client":"c","system":"t")"),
         "duplicate field `system`"},
        {"unknown key twice", index_with(R"("x":1,"x":1,)"), "duplicate field `x`"},
        {"schema 2^32", R"({"schema":4294967296})", "invalid value for `schema`: 4294967296 does not fit in 32 bits"},
        {"schema negative", R"({"schema":-1})",
         "invalid type for `schema`: expected unsigned integer, found signed integer"},
        {"schema with fraction", R"({"schema":1.0})",
         "invalid type for `schema`: expected unsigned integer, found floating-point number"},
        {"schema beyond 64 bits", R"({"schema":18446744073709551616})",
         "invalid type for `schema`: expected unsigned integer, found floating-point number"},
        {"schema as text", R"({"schema":"1"})", "invalid type for `schema`: expected unsigned integer, found string"},
        {"base_url null", R"({"schema":1,"server":"","build_id":"","base_url":null})",
         "invalid type for `base_url`: expected string, found null"},
        {"manifests given twice", index_with(R"("manifests":"files.txt",)"), "duplicate field `manifests`"},
        {"manifests an array",
         R"({"schema":1,"server":"","build_id":"","base_url":"","hash":"","compression":"","manifests":[]})",
         "invalid type for `manifests`: expected object, found array"},
        {"mirrors as text", index_with(R"("mirrors":"https://a/",)"),
         "invalid type for `mirrors`: expected array of strings or null, found string"},
        {"a mirror that is not text", index_with(R"("mirrors":["https://a/",7],)"),
         "invalid type for `mirrors`: expected array of strings or null, found array"},
        {"launcher as text", index_with(R"("launcher":"2.1",)"),
         "invalid type for `launcher`: expected object or null, found string"},
        {"launcher version a number", index_with(R"("launcher":{"version":2},)"),
         "invalid type for `launcher.version`: expected string or null, found unsigned integer"},
        {"negative manifest size", index_with("", R"("system":"s","client":"c","client_size":-5)"),
         "invalid type for `manifests.client_size`: expected unsigned integer or null, found signed integer"},
        {"manifest hash a number", index_with("", R"("system":"s","client":"c","system_hash":7)"),
         "invalid type for `manifests.system_hash`: expected string or null, found unsigned integer"},
        {"not an object", "[1]", "invalid type: expected object, found array"},
        {"two documents", R"({"schema":1} {})",
         "parse error at line 1, column 14: syntax error while parsing value - unexpected '{'; expected end of input"},
        {"text after the document", R"({"schema":1}x)",
         "parse error at line 1, column 13: syntax error while parsing value - invalid literal; last read: '1}x'; "
         "expected end of input"},
        {"truncated", R"({"schema":1,"ser)",
         "parse error at line 1, column 17: syntax error while parsing object key - invalid string: missing closing "
         "quote; last read: '\"ser'; expected string literal"},
        {"empty", "",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto index = parse(test_case.text);
        ASSERT_FALSE(index.has_value());
        // Parser errors carry a position counted from 1. In {"schema":1} {} the first object takes
        // 12 columns and the blank is the 13th, so the second brace is reported at column 14.
        EXPECT_EQ(index.error().chain(), test_case.error);
    }
}

TEST(Index, Acceptance)
{
    struct Case {
        const char* reason;
        std::uint32_t schema;
        const char* hash;
        const char* compression;
        const char* error; // nullptr: accepted
    };
    // Names are compared exactly, without folding case or trimming, so "BLAKE3" and "zstd " are
    // refused. In the last case all three values are wrong and only the schema is reported,
    // because it is checked first.
    const Case cases[] = {
        {"current format", 1, "blake3", "zstd", nullptr},
        {"newer schema", 2, "blake3", "zstd", "unsupported manifest schema 2"},
        {"schema zero", 0, "blake3", "zstd", "unsupported manifest schema 0"},
        {"largest schema", 4294967295u, "blake3", "zstd", "unsupported manifest schema 4294967295"},
        {"hash name in capitals", 1, "BLAKE3", "zstd", "unsupported manifest format hash=BLAKE3 compression=zstd"},
        {"other hash", 1, "sha256", "zstd", "unsupported manifest format hash=sha256 compression=zstd"},
        {"compression capitalised", 1, "blake3", "Zstd", "unsupported manifest format hash=blake3 compression=Zstd"},
        {"compression with a blank", 1, "blake3", "zstd ",
         "unsupported manifest format hash=blake3 compression=zstd "},
        {"schema checked first", 3, "md5", "gzip", "unsupported manifest schema 3"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        // A new record for each case, so values set by one never reach the next.
        auto index = sample_index();
        index.schema = test_case.schema;
        index.hash = test_case.hash;
        index.compression = test_case.compression;
        auto result = accept_main_index(index);
        if (!test_case.error) {
            EXPECT_TRUE(result.has_value()) << result.error().chain();
            // An accepted index has no error to compare, so the checks below are skipped.
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), test_case.error);
    }
}

TEST(Index, WriterOutputIsByteExact)
{
    auto index = sample_index();
    // Covers three kinds of character. The quotes and the tab must be written as escapes, while
    // the two UTF-8 bytes of the accented letter must go through unchanged.
    index.server = "Quorl \"PT\" \xc3\xa9\t";
    index.base_url = "https://mirror.example/root/";
    index.manifests.client_size = 1234;
    index.manifests.client_hash = std::string(hash_of_abc);
    // The system hash is left unset on purpose: the expected text has no "system_hash" key at all,
    // whereas the unset launcher members below are written as null.
    index.manifests.system_size = 56;
    index.launcher = LauncherUpdate {.version = "2.1", .object = std::nullopt, .hash = std::nullopt};

    // Two blanks per level, keys in a fixed order, and no line break after the last brace. Each of
    // these is part of the bytes, so changing any of them changes the output.
    const std::string expected = "{\n"
                                 "  \"schema\": 1,\n"
                                 "  \"server\": \"Quorl \\\"PT\\\" \xc3\xa9\\t\",\n"
                                 "  \"build_id\": \"20250131-235959\",\n"
                                 "  \"base_url\": \"https://mirror.example/root/\",\n"
                                 "  \"hash\": \"blake3\",\n"
                                 "  \"compression\": \"zstd\",\n"
                                 "  \"manifests\": {\n"
                                 "    \"system\": \"files_system.txt\",\n"
                                 "    \"client\": \"files_client.txt\",\n"
                                 "    \"system_size\": 56,\n"
                                 "    \"client_size\": 1234,\n"
                                 "    \"client_hash\": \"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\"\n"
                                 "  },\n"
                                 "  \"launcher\": {\n"
                                 "    \"version\": \"2.1\",\n"
                                 "    \"object\": null,\n"
                                 "    \"hash\": null\n"
                                 "  }\n"
                                 "}";
    auto written = write_main_index(index);
    EXPECT_EQ(written, expected);

    // Reading back gives the same record.
    auto read = parse(written);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(read->server, index.server);
    EXPECT_EQ(read->manifests.system_size, 56u);
    EXPECT_EQ(read->manifests.client_size, 1234u);
    EXPECT_FALSE(read->manifests.system_hash.has_value());
    EXPECT_EQ(read->manifests.client_hash, hash_of_abc);
    // Writing the record again also covers the fields that aren't compared one by one above, since
    // a value lost in reading would change the text.
    EXPECT_EQ(write_main_index(*read), expected);
}

// The patch list's pin: written after "launcher", and only when there is a
// list, so that an index without one keeps its bytes (Index.ReadsThePublishedLayout).
TEST(Index, PatchListPinRoundTrips)
{
    auto index = sample_index();
    // All three members are given, because a pin without any one of them is refused by the reader.
    index.patches = PatchListRef {.list = "files_patches.txt", .size = 812, .hash = std::string(hash_of_abc)};
    // An unset launcher is still written as null, while an unset patch list leaves out its key.
    // The two must not be treated alike, or existing indexes would change their bytes.
    const std::string expected = "{\n"
                                 "  \"schema\": 1,\n"
                                 "  \"server\": \"Quorl\",\n"
                                 "  \"build_id\": \"20250131-235959\",\n"
                                 "  \"base_url\": \"\",\n"
                                 "  \"hash\": \"blake3\",\n"
                                 "  \"compression\": \"zstd\",\n"
                                 "  \"manifests\": {\n"
                                 "    \"system\": \"files_system.txt\",\n"
                                 "    \"client\": \"files_client.txt\"\n"
                                 "  },\n"
                                 "  \"launcher\": null,\n"
                                 "  \"patches\": {\n"
                                 "    \"list\": \"files_patches.txt\",\n"
                                 "    \"size\": 812,\n"
                                 "    \"hash\": \"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\"\n"
                                 "  }\n"
                                 "}";
    const auto written = write_main_index(index);
    EXPECT_EQ(written, expected);
    auto read = parse(written);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    ASSERT_TRUE(read->patches.has_value());
    EXPECT_EQ(read->patches->list, "files_patches.txt");
    EXPECT_EQ(read->patches->size, 812u);
    EXPECT_EQ(read->patches->hash, hash_of_abc);
    EXPECT_EQ(write_main_index(*read), expected);

    index.patches.reset();
    // Searching the whole text is enough: nothing else in the sample contains this word, and the
    // list's file name went away with the reset.
    EXPECT_EQ(write_main_index(index).find("patches"), std::string::npos);
}

TEST(Index, MirrorsRoundTripInTheirOrder)
{
    auto index = sample_index();
    // Deliberately not in alphabetical order, so that sorting the list anywhere on the way would
    // be noticed.
    index.mirrors = { "https://b.example/r/", "https://a.example/" };
    const auto written = write_main_index(index);
    // Only the end is compared, which fixes the place of the mirrors after "launcher" and their
    // layout.
    EXPECT_TRUE(written.ends_with("  \"launcher\": null,\n"
                                  "  \"mirrors\": [\n"
                                  "    \"https://b.example/r/\",\n"
                                  "    \"https://a.example/\"\n"
                                  "  ]\n"
                                  "}"))
        << written;
    auto read = parse(written);
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(read->mirrors, index.mirrors);

    // An index without mirrors keeps the bytes it always had.
    index.mirrors.clear();
    EXPECT_EQ(write_main_index(index).find("mirrors"), std::string::npos);
    // The key is gone from the text, and reading that text must give an empty list rather than a
    // missing field error.
    auto without = parse(write_main_index(index));
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->mirrors.empty());
}

TEST(Index, RefusesABadPatchListPin)
{
    // In the format, {{ and }} are literal braces around the one argument, so pin("\"size\":1")
    // splices "patches":{"size":1}, into the index, with the comma that index_with needs.
    const auto pin = [](std::string_view members) { return index_with(fmt::format(R"("patches":{{{}}},)", members)); };
    // Has no trailing comma, so it has to be the last member of a pin. Cases that test the hash
    // itself spell out their own.
    const std::string hash = R"("hash":")" + std::string(hash_of_abc) + '"';
    struct Case {
        const char* reason;
        std::string text;
        const char* error;
    };
    // Path and hash are checked while reading, so a parsed pin already has a path inside the site
    // and 64 lowercase hex digits. An empty path is refused too, and its message ends in a blank
    // because the path is printed last.
    const Case cases[] = {
        {"patches as text", index_with(R"("patches":"files_patches.txt",)"),
         "invalid type for `patches`: expected object or null, found string"},
        {"patches an array", index_with(R"("patches":[],)"),
         "invalid type for `patches`: expected object or null, found array"},
        {"no list", pin(R"("size":1,)" + hash), "missing field `patches.list`"},
        {"no size", pin(R"("list":"files_patches.txt",)" + hash), "missing field `patches.size`"},
        {"no hash", pin(R"("list":"files_patches.txt","size":1)"), "missing field `patches.hash`"},
        {"size as text", pin(R"("list":"files_patches.txt","size":"1",)" + hash),
         "invalid type for `patches.size`: expected unsigned integer, found string"},
        {"negative size", pin(R"("list":"files_patches.txt","size":-1,)" + hash),
         "invalid type for `patches.size`: expected unsigned integer, found signed integer"},
        {"list out of the site", pin(R"("list":"../files_patches.txt","size":1,)" + hash),
         "invalid value for `patches.list`: invalid manifest path ../files_patches.txt"},
        {"list an absolute path", pin(R"("list":"/etc/passwd","size":1,)" + hash),
         "invalid value for `patches.list`: invalid manifest path /etc/passwd"},
        {"list empty", pin(R"("list":"","size":1,)" + hash), "invalid value for `patches.list`: invalid manifest path "},
        {"hash too short", pin(R"("list":"files_patches.txt","size":1,"hash":"6437b3")"),
         "invalid value for `patches.hash`: expected 64 lowercase hex digits"},
        {"hash in capitals",
         pin(R"("list":"files_patches.txt","size":1,"hash":"6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85")"),
         "invalid value for `patches.hash`: expected 64 lowercase hex digits"},
        {"key twice inside patches", pin(R"("list":"a","list":"b","size":1,)" + hash), "duplicate field `list`"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        auto index = parse(test_case.text);
        ASSERT_FALSE(index.has_value());
        EXPECT_EQ(index.error().chain(), test_case.error);
    }
}

TEST(Index, SelectedManifestAndItsReadLimit)
{
    auto index = sample_index();
    // Only the client manifest gets a size and a hash, so picking the wrong one would show in
    // every field below.
    index.manifests.client_size = 4096;
    index.manifests.client_hash = std::string(hash_of_abc);

    // True selects the client manifest, false the system one.
    auto client = selected_manifest(index, true);
    EXPECT_EQ(client.path, "files_client.txt");
    EXPECT_EQ(client.size, 4096u);
    EXPECT_EQ(client.hash, hash_of_abc);
    // A promised size is itself the limit: nothing longer could match it, so reading more would be
    // pointless.
    EXPECT_EQ(manifest_read_limit(client), 4096u);

    auto system = selected_manifest(index, false);
    EXPECT_EQ(system.path, "files_system.txt");
    EXPECT_FALSE(system.size.has_value());
    EXPECT_FALSE(system.hash.has_value());
    // With no promised size the fixed maximum applies, so a read is bounded in either case.
    EXPECT_EQ(manifest_read_limit(system), max_unsigned_manifest_bytes);
}

TEST(Index, ManifestBytesMustMatchTheirPromise)
{
    struct Case {
        const char* reason;
        // Size and hash are promised independently, and each is checked only when it is present.
        std::optional<std::uint64_t> size;
        std::optional<std::string> hash;
        std::string bytes;
        const char* error; // nullptr: accepted
    };
    // For "abcd" against a size of 3 the length alone decides, with no hash promised. "abd" has
    // the right length, so only the hash tells it from "abc". With the hash alone, even one added
    // line break is caught.
    const Case cases[] = {
        {"nothing promised", std::nullopt, std::nullopt, "anything", nullptr},
        {"size and hash match", 3, std::string(hash_of_abc), "abc", nullptr},
        {"empty manifest", 0, std::string(hash_of_nothing), "", nullptr},
        {"one byte more", 3, std::nullopt, "abcd", "manifest size mismatch for files_client.txt"},
        {"one byte less", 3, std::nullopt, "ab", "manifest size mismatch for files_client.txt"},
        {"same length, other bytes", 3, std::string(hash_of_abc), "abd",
         "manifest hash mismatch for files_client.txt"},
        {"hash alone", std::nullopt, std::string(hash_of_abc), "abc\n", "manifest hash mismatch for files_client.txt"},
        // Digest texts are compared exactly, as lowercase hex.
        {"promised hash in capitals", 3, "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85", "abc",
         "manifest hash mismatch for files_client.txt"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        // The path plays no part in the comparison. It is there so that the error can name the
        // manifest.
        ManifestPromise promise {.path = "files_client.txt", .size = test_case.size, .hash = test_case.hash};
        auto result = check_manifest_bytes(promise, bytes_of(test_case.bytes));
        if (!test_case.error) {
            EXPECT_TRUE(result.has_value()) << result.error().chain();
            // Nothing more to compare for accepted bytes, as there is no error to read.
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), test_case.error);
    }
}

TEST(Index, ObjectNameForHash)
{
    // The directory is the first two digits of the hash, here "64", and the file name is the full
    // hash with .zst added. Both digits therefore appear twice in the path.
    EXPECT_EQ(object_name_for_hash(hash_of_abc),
              "versionado/64/6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85.zst");
}

} // namespace
} // namespace quorl
