// The patch list "files_patches.txt": read line by line like a manifest, each
// line held to the rules of a patch, the lines to the publisher's order with
// one patch per earlier content of a file; what the writer writes reads back
// the same.

#include "format/patch_list.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "format/patch_codec.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

namespace fs = std::filesystem;

// One repeated character makes hashes that are easy to tell apart and to sort. The rules for
// hashes accept them as long as the character is a lowercase hex digit.
std::string digest(char c) { return std::string(64, c); }

// An entry that keeps every rule by default: the two contents have different hashes, and the patch
// name is derived from the patch hash. Tests pass other characters to vary one hash, or change a
// field afterwards to break a single rule.
PatchEntry entry(std::string path, char from = 'a', char to = 'b', char patch = 'c')
{
    return PatchEntry {
        .path = std::move(path),
        .from_hash = digest(from),
        .from_size = 1000,
        .to_hash = digest(to),
        .to_size = 1200,
        .patch = patch_object_name(digest(patch)),
        .patch_size = 80,
        .patch_hash = digest(patch),
    };
}

// Builds the JSON by hand, independently of the writer, with its keys in the writer's order and no
// spaces. Nothing is escaped, so a path with quotes or backslashes must not be passed here. The
// doubled braces are fmt's way of writing a single one.
std::string line(const PatchEntry& e)
{
    return fmt::format(R"({{"path":"{}","from_hash":"{}","from_size":{},"to_hash":"{}","to_size":{},"patch":"{}",)"
                       R"("patch_size":{},"patch_hash":"{}"}})",
                       e.path, e.from_hash, e.from_size, e.to_hash, e.to_size, e.patch, e.patch_size, e.patch_hash);
}

// The line of a good entry after one change, so that a refusal can only come from that change.
template <class Change>
std::string line_with(Change change)
{
    auto e = entry("Maps/a.unr");
    change(e);
    return line(e);
}

using Entries = std::vector<PatchEntry>;

TEST(PatchList, ReadsGoodLists)
{
    const auto a = entry("Maps/a.unr");
    const auto a_other_base = entry("Maps/a.unr", 'd');
    const auto b = entry("Textures/b.utx");
    // An earlier content may be empty, and a content of exactly max_patch_content_bytes is still
    // accepted; one byte more is refused in the next test. The patch size is the largest 64-bit
    // unsigned value, so it must not pass through a signed or floating-point type.
    auto sizes_at_bounds = entry("system_en/l2.exe");
    sizes_at_bounds.from_size = 0;
    sizes_at_bounds.to_size = max_patch_content_bytes;
    sizes_at_bounds.patch_size = 18446744073709551615u;
    struct Case {
        const char* reason;
        std::string text;
        Entries entries;
    };
    // The lists with several entries are already in order: "Maps" before "Textures", and for the
    // same path the hash of a's before that of d's. The unknown keys are inserted at position 1,
    // just after the opening brace, and must be skipped together with the values nested in them.
    const Case cases[] = {
        { "empty text", "", {} },
        { "only blank lines", "\n \r\n\t\n", {} },
        { "one line", line(a) + "\n", { a } },
        { "last line without its newline", line(a) + "\n" + line(b), { a, b } },
        { "CRLF and blank lines", "\r\n" + line(a) + "\r\n\r\n" + line(b) + "\r\n", { a, b } },
        { "two earlier contents of one file, by from_hash", line(a) + "\n" + line(a_other_base), { a, a_other_base } },
        { "sizes at their bounds", line(sizes_at_bounds), { sizes_at_bounds } },
        { "keys in another order",
          fmt::format(R"({{"patch_hash":"{}","patch_size":80,"patch":"{}","to_size":1200,"to_hash":"{}",)"
                      R"("from_size":1000,"from_hash":"{}","path":"Maps/a.unr"}})",
                      a.patch_hash, a.patch, a.to_hash, a.from_hash),
          { a } },
        { "unknown keys, nested ones included",
          line(a).insert(1, R"("format":2,"base":{"object":"x","sizes":[1,2]},)"), { a } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto entries = parse_patch_list(c.text);
        ASSERT_TRUE(entries) << entries.error().chain();
        EXPECT_EQ(*entries, c.entries);
    }
}

TEST(PatchList, RefusesBadLinesNamingTheLine)
{
    const auto a = entry("Maps/a.unr");
    const auto b = entry("Textures/b.utx");
    // This is 2147483649, one more than the limit, so it marks the refusing side of the bound
    // accepted above.
    const std::string too_long = std::to_string(max_patch_content_bytes + 1);
    const std::string bad_name = patch_object_name(digest('c')) + "x";
    struct Case {
        const char* reason;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        { "not JSON", "patch", "invalid patch list JSONL line 1: parse error at line 1, column 1: syntax error while "
                               "parsing value - invalid literal; last read: 'p'" },
        { "two objects on a line", line(a) + line(a),
          "invalid patch list JSONL line 1: parse error at line 1, column 401: syntax error while parsing value - "
          "unexpected '{'; expected end of input" },
        { "a key missing", line(a).substr(0, line(a).find(",\"patch_hash\"")) + "}",
          "invalid patch list JSONL line 1: missing field `patch_hash`" },
        { "a key twice", line(a).insert(1, R"("path":"Maps/b.unr",)"),
          "invalid patch list JSONL line 1: duplicate field `path`" },
        { "a size as text", line(a).replace(line(a).find("1000"), 4, "\"1000\""),
          "invalid patch list JSONL line 1: invalid type for `from_size`: expected unsigned integer, found string" },
        { "a negative size", line(a).replace(line(a).find("1200"), 4, "-1200"),
          "invalid patch list JSONL line 1: invalid type for `to_size`: expected unsigned integer, found signed "
          "integer" },
        { "a bad line after two blank ones", "\n\n" + line_with([](PatchEntry& e) { e.path = "../a.unr"; }),
          "invalid patch list entry at line 3: invalid manifest path ../a.unr" },
        { "a path outside the versioned folders", line_with([](PatchEntry& e) { e.path = "notes.txt"; }),
          "invalid patch list entry at line 1: path is outside versioned directories: notes.txt" },
        { "a hash in capitals", line_with([](PatchEntry& e) { e.from_hash = std::string(64, 'A'); }),
          "invalid patch list entry at line 1: patch list hashes must be 64-char BLAKE3 hex strings" },
        { "a short hash", line_with([](PatchEntry& e) { e.to_hash = "abc"; }),
          "invalid patch list entry at line 1: patch list hashes must be 64-char BLAKE3 hex strings" },
        { "a patch hash leading out of the temporary folder",
          line_with([](PatchEntry& e) { e.patch_hash = "../../" + std::string(58, 'a'); }),
          "invalid patch list entry at line 1: patch list hashes must be 64-char BLAKE3 hex strings" },
        { "a patch to the content it starts from", line_with([](PatchEntry& e) { e.to_hash = e.from_hash; }),
          "invalid patch list entry at line 1: patch for Maps/a.unr gives the content it applies to" },
        { "a file longer than a patch covers", line(a).replace(line(a).find("1200"), 4, too_long),
          "invalid patch list entry at line 1: patch for Maps/a.unr covers more than 2147483648 bytes" },
        { "an earlier content longer than a patch covers", line(a).replace(line(a).find("1000"), 4, too_long),
          "invalid patch list entry at line 1: patch for Maps/a.unr covers more than 2147483648 bytes" },
        { "an empty patch", line_with([](PatchEntry& e) { e.patch_size = 0; }),
          "invalid patch list entry at line 1: patch for Maps/a.unr is empty" },
        { "a patch named after another hash", line_with([](PatchEntry& e) { e.patch = patch_object_name(digest('d')); }),
          fmt::format("invalid patch list entry at line 1: patch for Maps/a.unr must be named {}: {}",
                      patch_object_name(digest('c')), patch_object_name(digest('d'))) },
        { "a patch named like an object",
          line_with([](PatchEntry& e) { e.patch = "versionado/cc/" + digest('c') + ".zst"; }),
          fmt::format("invalid patch list entry at line 1: patch for Maps/a.unr must be named {}: versionado/cc/{}.zst",
                      patch_object_name(digest('c')), digest('c')) },
        { "a patch name with more after it", line_with([&](PatchEntry& e) { e.patch = bad_name; }),
          fmt::format("invalid patch list entry at line 1: patch for Maps/a.unr must be named {}: {}",
                      patch_object_name(digest('c')), bad_name) },
        { "two patches from one earlier content", line(a) + "\n" + line(entry("Maps/a.unr", 'a', 'e', 'f')),
          fmt::format("two patches for Maps/a.unr from {}", digest('a')) },
        { "paths out of order", line(b) + "\n" + line(a),
          fmt::format("patch for Maps/a.unr from {} is out of order: the list is sorted by path, then by from_hash",
                      digest('a')) },
        { "earlier contents out of order", line(entry("Maps/a.unr", 'd')) + "\n" + line(a),
          fmt::format("patch for Maps/a.unr from {} is out of order: the list is sorted by path, then by from_hash",
                      digest('a')) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto entries = parse_patch_list(c.text);
        ASSERT_FALSE(entries);
        // The whole chain is compared, so each case also shows that its own rule refused the line
        // and not another one that happens to be checked earlier.
        EXPECT_EQ(entries.error().chain(), c.error);
    }
}

TEST(PatchList, WhatIsWrittenReadsBackTheSame)
{
    test::TempDir dir;
    // The quotes and the letters outside ASCII have to survive escaping and parsing. The path also
    // belongs last: lowercase "music" follows "Textures" in byte order, while an order that
    // ignores case would put it before and refuse the list.
    auto unusual = entry("music/Ünïcode \"quoted\".ogg", '0', 'f', '9');
    unusual.from_size = 0;
    const Entries entries { entry("Maps/a.unr"), entry("Maps/a.unr", 'd'), entry("Textures/b.utx"), unusual };
    auto written = write_patch_list(dir / "files_patches.txt", entries);
    ASSERT_TRUE(written) << written.error().chain();
    const auto text = test::read_file(dir / "files_patches.txt");
    // The round trip alone would accept any layout that the parser understands. Comparing the
    // first line with the hand-built one also fixes the key order and the spacing.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), line(entries[0]) + "\n");
    EXPECT_TRUE(text.ends_with("\n"));
    auto read = parse_patch_list(text);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(*read, entries);

    // An empty list is valid and gives a file without a single byte, not even a newline, which the
    // parser reads back as no entries.
    auto empty = write_patch_list(dir / "empty.txt", {});
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_EQ(test::read_file(dir / "empty.txt"), "");
}

// A list its readers would refuse is not written at all.
TEST(PatchList, WriterRefusesWhatReadersWould)
{
    test::TempDir dir;
    const auto file = dir / "files_patches.txt";
    const auto shown = file.string();
    // The folder is the right one and the hash is untouched; only the file name does not follow
    // from the hash.
    auto nameless = entry("Maps/a.unr");
    nameless.patch = "versionado/cc/other.patch";
    struct Case {
        const char* reason;
        Entries entries;
        std::string error;
    };
    // The reasons are worded as the parser words them, but follow the name of the file that was to
    // be written, and no line number is given since there are no lines yet.
    const Case cases[] = {
        { "out of order", { entry("Textures/b.utx"), entry("Maps/a.unr") },
          fmt::format("cannot write patch list {}: patch for Maps/a.unr from {} is out of order: the list is sorted "
                      "by path, then by from_hash",
                      shown, digest('a')) },
        { "two patches from one earlier content", { entry("Maps/a.unr"), entry("Maps/a.unr", 'a', 'e', 'f') },
          fmt::format("cannot write patch list {}: two patches for Maps/a.unr from {}", shown, digest('a')) },
        { "a patch not named after its hash", { nameless },
          fmt::format("cannot write patch list {}: patch for Maps/a.unr must be named {}: versionado/cc/other.patch",
                      shown, patch_object_name(digest('c'))) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto written = write_patch_list(file, c.entries);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().chain(), c.error);
        // All cases share this path, so a file left by one of them would make the later ones fail
        // too.
        EXPECT_FALSE(fs::exists(file));
    }
}

// The folder is the first two digits of the hash, here 64, and the file name is the whole hash.
// The ending .patch sets it apart from an object, which has .zst. The result is spelled out
// because the other tests build their expected names with patch_object_name itself and would
// follow any change in it.
TEST(PatchList, PatchNamesAreContentAddressedBesideObjects)
{
    EXPECT_EQ(patch_object_name("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"),
              "versionado/64/6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85.patch");
}

} // namespace
} // namespace quorl
