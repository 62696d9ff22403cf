/*
 * Checks hash_file and Blake3Hasher against each other and against the b3sum program, which has to
 * be installed for the comparison. File sizes around one mebibyte and uneven splits of the input
 * test the places where one read or update ends and the next begins. The other tests fix the hash
 * of empty input and the errors for a missing file and for a folder.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace quorl {
namespace {

using test::TempDir;

constexpr std::size_t mib = 1024 * 1024;

std::span<const std::byte> as_bytes(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string b3sum(const std::filesystem::path& path)
{
    // With --no-names the program prints the digest alone, and the loop below takes off its line
    // break so the text can equal finalize_hex. The quotes keep a path with spaces in one
    // argument.
    std::string output = test::run_command("b3sum --no-names '" + path.string() + "'");
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(HashFile, AgreesWithB3sumAcrossBufferBoundaries)
{
    struct Case {
        std::size_t size;
        const char* reason;
    };
    const Case cases[] = {
        { 0, "empty file: the loop must still finalise" },
        { 1, "shorter than one BLAKE3 chunk" },
        { mib - 1, "one byte short of the buffer" },
        { mib, "exactly one buffer, then a read of 0" },
        { mib + 1, "a one-byte second read" },
        { 3 * mib + 12345, "several full buffers and a partial one" },
    };
    TempDir folder;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.reason);
        auto path = folder / ("file_" + std::to_string(entry.size));
        // The size doubles as the seed, so each case has its own content and a failure can be
        // repeated.
        std::string content = test::random_bytes(entry.size, static_cast<unsigned>(entry.size));
        test::write_file(path, content);

        auto hash = hash_file(path);
        ASSERT_TRUE(hash) << hash.error().chain();
        EXPECT_EQ(*hash, b3sum(path));

        // The same bytes in a single update: where the file reads ended must not show in the
        // result.
        Blake3Hasher whole;
        whole.update(as_bytes(content));
        EXPECT_EQ(whole.finalize_hex(), *hash);
    }
}

TEST(HashFile, EmptyFileIsTheHashOfEmptyInput)
{
    TempDir folder;
    test::write_file(folder / "empty", "");
    auto hash = hash_file(folder / "empty");
    ASSERT_TRUE(hash) << hash.error().chain();
    EXPECT_EQ(*hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashFile, MissingFileNamesThePathOverTheSystemError)
{
    TempDir folder;
    auto path = folder / "no_such_file.bin";
    auto hash = hash_file(path);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "failed to open " + path.string());
    ASSERT_NE(hash.error().cause(), nullptr);
    EXPECT_EQ(hash.error().cause()->message(), "No such file or directory (os error 2)");
}

TEST(HashFile, ReadErrorIsReturnedWithoutContext)
{
    // A folder opens for reading on POSIX; its first read fails.
    TempDir folder;
    auto hash = hash_file(folder.path());
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(hash.error().cause(), nullptr);
}

TEST(Blake3Hasher, ResultDoesNotDependOnHowInputIsSplit)
{
    std::string content = test::random_bytes(5000, 7);
    Blake3Hasher whole;
    whole.update(as_bytes(content));

    Blake3Hasher pieces;
    std::string_view rest = content;
    // BLAKE3 works in 64-byte blocks and 1024-byte chunks. These pieces end at offsets 0, 1, 64,
    // 128, 1151, 2175 and 3200, both on and off such borders; the remaining 1800 of the 5000 bytes
    // follow in one update.
    for (std::size_t length : { 0, 1, 63, 64, 1023, 1024, 1025 }) {
        pieces.update(as_bytes(rest.substr(0, length)));
        rest.remove_prefix(length);
    }
    pieces.update(as_bytes(rest));
    EXPECT_EQ(pieces.finalize_hex(), whole.finalize_hex());

    // Finalising does not consume the state: more input may follow.
    std::string before = whole.finalize_hex();
    EXPECT_EQ(whole.finalize_hex(), before);
    // The state has to travel with the move: the new object goes on from byte 5000 and must agree
    // with a hasher given all 5001 at once.
    Blake3Hasher moved = std::move(whole);
    moved.update(as_bytes("x"));
    Blake3Hasher reference;
    reference.update(as_bytes(content + "x"));
    EXPECT_EQ(moved.finalize_hex(), reference.finalize_hex());
}

} // namespace
} // namespace quorl
