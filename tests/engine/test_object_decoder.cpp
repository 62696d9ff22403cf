// The object decoder on its own: the same verdict however the transfer cuts
// the object into reads, one frame per object, of the size the frame declares,
// and never more output than the limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include "format/object_codec.hpp"

namespace quorl {
namespace {

std::string compressed(const std::string& content)
{
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 9);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

struct Decoded {
    Result<DecodeOutcome> outcome;
    std::string output;
};

// Hands `object` over `piece` bytes at a time.
Decoded decode_in_pieces(std::string_view object, std::size_t piece, std::uint64_t limit)
{
    Decoded decoded { DecodeOutcome {}, {} };
    auto read = [&](std::span<std::byte> buffer) -> Result<std::size_t> {
        const std::size_t count = std::min({ buffer.size(), object.size(), piece });
        std::copy_n(reinterpret_cast<const std::byte*>(object.data()), count, buffer.data());
        object.remove_prefix(count);
        return count;
    };
    auto write = [&](std::span<const std::byte> bytes) -> Result<void> {
        decoded.output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    decoded.outcome = decode_object(read, write, limit);
    return decoded;
}

TEST(ObjectDecoder, SameVerdictHoweverTheObjectIsCut)
{
    const std::string content = std::string(70'000, 'a') + "tail";
    const std::string frame = compressed(content);
    // Magic, a single-segment header declaring 47,587 bytes, then an empty
    // last block: zstd itself lets it through when the first read is one byte.
    const std::string declares_more { "\x28\xb5\x2f\xfd\x60\xe3\xb8\x01\x00\x00", 10 };

    struct Case {
        const char* reason;
        std::string object;
        std::uint64_t limit;
        std::optional<std::string> output;   // none: refused
        std::string message;                  // when refused (empty: zstd's words or ours,
                                              // as the cut decides), or "limit"
    };
    const Case cases[] = {
        { "a frame", frame, content.size(), content, "" },
        { "a frame larger than the limit", frame, content.size() - 1, std::nullopt, "limit" },
        { "a frame declaring more than it holds", declares_more, 1 << 20, std::nullopt, "" },
        { "two frames", frame + compressed("more"), 1 << 20, std::nullopt, "zstd: data after the object's frame" },
        { "a frame cut short", frame.substr(0, frame.size() - 3), 1 << 20, std::nullopt,
          "zstd: truncated or empty object" },
        { "nothing", "", 1 << 20, std::nullopt, "zstd: truncated or empty object" },
    };
    for (const auto& c : cases) {
        for (std::size_t piece : { std::size_t { 1 }, std::size_t { 7 }, c.object.size() + 1 }) {
            SCOPED_TRACE(std::string(c.reason) + ", read " + std::to_string(piece) + " bytes at a time");
            auto decoded = decode_in_pieces(c.object, piece, c.limit);
            EXPECT_LE(decoded.output.size(), c.limit);
            if (c.output) {
                ASSERT_TRUE(decoded.outcome) << decoded.outcome.error().chain();
                EXPECT_FALSE(decoded.outcome->exceeded_limit);
                EXPECT_EQ(decoded.outcome->decoded_size, c.output->size());
                EXPECT_EQ(decoded.output, *c.output);
            } else if (c.message == "limit") {
                ASSERT_TRUE(decoded.outcome) << decoded.outcome.error().chain();
                EXPECT_TRUE(decoded.outcome->exceeded_limit);
            } else {
                ASSERT_FALSE(decoded.outcome);
                if (!c.message.empty()) {
                    EXPECT_EQ(decoded.outcome.error().message(), c.message);
                }
            }
        }
    }
}

} // namespace
} // namespace quorl
