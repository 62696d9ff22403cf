// zstd patches: a realistic new version of a file costs a small part of its
// object and applies to exactly its content, the same inputs always give the
// same patch, and a patch that does not fit its output is refused without a
// byte written past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include "core/hash.hpp"
#include "format/object_codec.hpp"
#include "format/patch_codec.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

// The span points into the string and owns nothing, so the string must stay alive and unchanged
// for as long as the span is used.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string hash_of(const std::string& text)
{
    Blake3Hasher hasher;
    hasher.update(bytes_of(text));
    return hasher.finalize_hex();
}

// A game file's mixture: runs of text-like records, which compress well,
// between blocks of noise, which do not (textures and sounds are compressed
// already).
std::string game_like_file(std::size_t size, unsigned seed)
{
    // The content follows from the seed because everything random below is drawn from this one
    // generator. Adding or removing a draw changes all that comes after it, and so the sizes the
    // tests compare.
    std::mt19937 generator(seed);
    std::string content;
    content.reserve(size);
    for (int record = 0; content.size() < size; ++record) {
        // About one record in three is a noise block of 4,096 to 12,287 bytes; the others are 40
        // text lines each, alike except for their numbers.
        if (generator() % 3 == 0) {
            content += test::random_bytes(4096 + generator() % 8192, generator());
            continue;
        }
        for (int line = 0; line < 40; ++line)
            content += "item_" + std::to_string(record) + "_" + std::to_string(line)
                + " = { mesh: 'StaticMeshes/rock" + std::to_string(generator() % 50) + "', scale: "
                + std::to_string(generator() % 1000) + " }\n";
    }
    // The loop stops only once the size is reached or passed, so the last record usually
    // overshoots and is cut here, possibly in the middle of a line.
    content.resize(size);
    return content;
}

// The next release of `base`: 1 % of its bytes changed, in runs of up to a
// few hundred bytes, and a few blocks inserted, which moves everything after
// them.
std::string next_version(std::string base, unsigned seed)
{
    std::mt19937 generator(seed);
    // For the 4 MiB file this gives 4,194,304 / 100 = 41,943 bytes. Below 100 bytes it gives 0 and
    // the loop is skipped, so the modulo by base.size() - run never meets a zero.
    const std::size_t changed = base.size() / 100;
    for (std::size_t done = 0; done < changed;) {
        // A run is 16 to 415 bytes long, but the last is capped at what remains, so the runs add
        // up to exactly `changed`. They may overlap, which makes that total an upper bound on the
        // bytes that differ.
        const std::size_t run = std::min<std::size_t>(16 + generator() % 400, changed - done);
        const std::size_t at = generator() % (base.size() - run);
        const auto noise = test::random_bytes(run, generator());
        std::ranges::copy(noise, base.begin() + static_cast<std::ptrdiff_t>(at));
        done += run;
    }
    // Five blocks of 1,000 to 3,999 bytes make the result 5,000 to 19,995 bytes longer than the
    // base. The position is taken modulo the current size, so the base must not be empty.
    for (int insert = 0; insert < 5; ++insert)
        base.insert(generator() % base.size(), test::random_bytes(1000 + generator() % 3000, generator()));
    return base;
}

// Two contents, each kept both in memory and as a file in a directory of the pair's own. The codec
// works on the files, while the tests compare its results with the strings.
struct Pair {
    TempDir dir;
    std::string base;
    std::string target;
    Pair(std::string base_content, std::string target_content)
        : base(std::move(base_content))
        , target(std::move(target_content))
    {
        write_file(dir / "base", base);
        write_file(dir / "target", target);
    }
};

// Leaves the patch in the pair's directory as "patch", where apply_patch_file then finds it, and
// also returns its bytes. A second call for the same pair writes to the same path. The check is an
// EXPECT because ASSERT can only be used in functions returning void.
std::string make_patch(Pair& pair)
{
    auto encoded = encode_patch_file(pair.dir / "base", pair.dir / "target", pair.dir / "patch");
    EXPECT_TRUE(encoded) << encoded.error().chain();
    return read_file(pair.dir / "patch");
}

TEST(PatchCodec, AChangedFileCostsAFractionOfItsObjectAndAppliesExactly)
{
    const auto base = game_like_file(4 << 20, 1);
    Pair pair(base, next_version(base, 2));
    auto encoded = encode_patch_file(pair.dir / "base", pair.dir / "target", pair.dir / "patch");
    ASSERT_TRUE(encoded) << encoded.error().chain();
    const auto patch = read_file(pair.dir / "patch");
    // The size and hash that the encoder returns must describe the file it left on disk, so both
    // are compared with the bytes read back.
    EXPECT_EQ(encoded->size, patch.size());
    EXPECT_EQ(encoded->hash, hash_of(patch));

    auto object = encoded_digest(pair.dir / "target");
    ASSERT_TRUE(object) << object.error().chain();
    // These go into the test report, so a change in the compression ratio can be followed even
    // while the bound below still holds.
    RecordProperty("patch_bytes", std::to_string(encoded->size));
    RecordProperty("object_bytes", std::to_string(object->size));
    RecordProperty("file_bytes", std::to_string(pair.target.size()));
    // About the changed bytes and the inserted ones, which are noise.
    EXPECT_LT(encoded->size * 10, object->size);

    auto applied = apply_patch_file(pair.dir / "base", pair.dir / "patch", pair.dir / "result", pair.target.size());
    ASSERT_TRUE(applied) << applied.error().chain();
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a failure does not print
    // megabytes of binary content.
    EXPECT_TRUE(read_file(pair.dir / "result") == pair.target);
}

TEST(PatchCodec, CoversGrowingShrinkingAndEmptyContents)
{
    const auto file = game_like_file(300'000, 3);
    struct Case {
        const char* reason;
        std::string base;
        std::string target;
    };
    // The first target is 600,000 bytes against a base of 50,000, so most of it has no counterpart
    // in the base. The second keeps 20,000 bytes from offset 100,000 of a 600,000-byte base.
    const Case cases[] = {
        { "the file grew to several times its length", file.substr(0, 50'000), file + file },
        { "the file shrank to a part of itself", file + file, file.substr(100'000, 20'000) },
        { "from an empty file", "", file },
        { "to an empty file", file, "" },
        { "one byte each", "a", "b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case gets a new directory, so a patch or result of an earlier case cannot stand in
        // for one that was not written.
        Pair pair(c.base, c.target);
        make_patch(pair);
        auto applied = apply_patch_file(pair.dir / "base", pair.dir / "patch", pair.dir / "result", c.target.size());
        ASSERT_TRUE(applied) << applied.error().chain();
        EXPECT_TRUE(read_file(pair.dir / "result") == c.target);
    }
}

// The publisher may make a patch again from another copy of the same files,
// on another machine: its name is its hash, so the bytes must not change.
TEST(PatchCodec, TheSameInputsGiveTheSameBytes)
{
    const auto base = game_like_file(1 << 20, 4);
    Pair first(base, next_version(base, 5));
    // Equal contents under another directory: the patch may depend on the bytes of the two files,
    // but not on their paths.
    Pair second(first.base, first.target);
    const auto patch = make_patch(first);
    EXPECT_EQ(make_patch(first), patch);
    EXPECT_EQ(make_patch(second), patch);
}

// A patch made by the zstd library with other settings than ours: a frame
// that does not say how long its content is.
std::string frame_without_content_size(const std::string& base, const std::string& target)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // Without this flag the frame header carries no content size, so a decoder learns the length
    // only by decoding to the end.
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0)));
    // zstd refers to the prefix without copying it and uses it for the next frame only. The base
    // must therefore outlive the compression, and this call must come right before it.
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(context, base.data(), base.size())));
    std::string frame(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), target.data(), target.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

TEST(PatchCodec, RefusesWhatDoesNotFitAndNeverWritesPastTheOutput)
{
    const auto file = game_like_file(200'000, 6);
    Pair pair(file, next_version(file, 7));
    const auto patch = make_patch(pair);
    const auto unsized = frame_without_content_size(pair.base, pair.target);
    const std::size_t size = pair.target.size();
    // The literal is in two parts because a, b, c and d are hex digits and would otherwise be read
    // as part of the last \x escape. The explicit length keeps the zero bytes, at which a plain C
    // string would end.
    const std::string skippable { "\x50\x2a\x4d\x18\x04\x00\x00\x00" "abcd", 12 };

    struct Case {
        const char* reason;
        std::string base;
        std::string patch;
        std::size_t output_size;
        std::string error;
    };
    // A frame that declares its size is refused with both figures, even when it is too long. The
    // unsized one can only be said to give "more than" the output, since decoding stops there;
    // when it is too short, its full length is known. Some texts are zstd's own error strings and
    // change if the library rewords them.
    const Case cases[] = {
        { "a base missing its second half", pair.base.substr(0, pair.base.size() / 2), patch, size,
          "zstd: Data corruption detected" },
        { "no base", "", patch, size, "zstd: Data corruption detected" },
        { "the patch cut short", pair.base, patch.substr(0, patch.size() - 1), size,
          "the patch is not a whole zstd frame: zstd: Src size is incorrect" },
        { "the patch cut in its header", pair.base, patch.substr(0, 5), size,
          "the patch is not a whole zstd frame: zstd: Src size is incorrect" },
        { "a byte after the frame", pair.base, patch + "x", size, "data after the patch's zstd frame (1 bytes)" },
        { "two frames", pair.base, patch + patch, size,
          fmt::format("data after the patch's zstd frame ({} bytes)", patch.size()) },
        { "more bytes than the output holds", pair.base, patch, size - 1,
          fmt::format("the patch gives {} bytes, not {}", size, size - 1) },
        { "fewer bytes than the output holds", pair.base, patch, size + 1,
          fmt::format("the patch gives {} bytes, not {}", size, size + 1) },
        { "an empty output", pair.base, patch, 0, fmt::format("the patch gives {} bytes, not 0", size) },
        { "unsized, more than the output", pair.base, unsized, size - 1,
          fmt::format("the patch gives more than {} bytes", size - 1) },
        { "unsized, fewer than the output", pair.base, unsized, size + 1,
          fmt::format("the patch gives {} bytes, not {}", size, size + 1) },
        { "not a zstd frame", pair.base, "this is not a patch at all", size, "the patch is not a zstd frame" },
        { "a skippable frame", pair.base, skippable, size, "the patch is not a zstd frame" },
        { "an empty patch", pair.base, "", size, "the patch is not a zstd frame" },
    };
    constexpr std::size_t guard = 4096;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Only the first output_size bytes are handed over; the 4,096 after them keep the pattern
        // unless something writes past the end. For the empty output the whole buffer is guard.
        std::vector<std::byte> buffer(c.output_size + guard, std::byte { 0xA5 });
        auto applied = apply_patch(bytes_of(c.base), bytes_of(c.patch), std::span(buffer).first(c.output_size));
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().chain(), c.error);
        EXPECT_TRUE(std::all_of(buffer.end() - guard, buffer.end(), [](std::byte b) { return b == std::byte { 0xA5 }; }));
    }

    // The unsized frame is still a patch when the output fits it.
    std::string output(size, '\0');
    auto applied = apply_patch(bytes_of(pair.base), bytes_of(unsized), std::as_writable_bytes(std::span(output)));
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_TRUE(output == pair.target);

    // A base of the right length with other bytes is not seen here: the
    // patch gives other content, which the BLAKE3 of the result refuses.
    std::string other_base = pair.base;
    // Reversing keeps the length and changes the order, so a check of the base's size alone would
    // not notice it.
    std::ranges::reverse(other_base);
    applied = apply_patch(bytes_of(other_base), bytes_of(patch), std::as_writable_bytes(std::span(output)));
    // Either outcome is accepted. The output still holds the right content from the apply above,
    // so an apply that reported success without writing anything would fail here.
    EXPECT_TRUE(!applied || hash_of(output) != hash_of(pair.target));
}

TEST(PatchCodec, FileFailuresNameTheFileAndLeaveNothingBehind)
{
    const auto file = game_like_file(100'000, 8);
    Pair pair(file, next_version(file, 9));
    const auto patch = make_patch(pair);
    write_file(pair.dir / "short_patch", patch.substr(0, patch.size() / 2));
    const auto shown = [&](std::string_view name) { return (pair.dir / name).string(); };

    auto applied = apply_patch_file(pair.dir / "base", pair.dir / "short_patch", pair.dir / "result",
                                    pair.target.size());
    ASSERT_FALSE(applied);
    // The outer part names both files; the rest is the same text that apply_patch gives for a cut
    // patch in memory.
    EXPECT_EQ(applied.error().chain(),
              fmt::format("failed to apply the patch {} to {}: the patch is not a whole zstd frame: "
                          "zstd: Src size is incorrect",
                          shown("short_patch"), shown("base")));
    EXPECT_FALSE(fs::exists(pair.dir / "result"));

    // The patch itself is good and gives far less, yet the error is about the limit and not about
    // a size mismatch: the requested size is held to the limit first. The figures are spelled out,
    // so changing the constant shows up here.
    applied = apply_patch_file(pair.dir / "base", pair.dir / "patch", pair.dir / "result",
                               max_patch_content_bytes + 1);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().chain(), fmt::format("{} would have 2147483649 bytes, more than a patch can give "
                                                   "(2147483648)",
                                                   shown("result")));

    applied = apply_patch_file(pair.dir / "absent", pair.dir / "patch", pair.dir / "result", pair.target.size());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), fmt::format("failed to open {}", shown("absent")));
    EXPECT_FALSE(fs::exists(pair.dir / "result"));

    // Written under a new name because "patch" already exists from make_patch and could not show
    // that a failed encoding leaves no file.
    auto encoded = encode_patch_file(pair.dir / "base", pair.dir / "absent", pair.dir / "other_patch");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), fmt::format("failed to open {}", shown("absent")));
    EXPECT_FALSE(fs::exists(pair.dir / "other_patch"));
}

} // namespace
} // namespace quorl
