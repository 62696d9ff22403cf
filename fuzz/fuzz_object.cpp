// The object decoder: a downloaded zstd object is decoded, never past the
// length the manifest gives. The first four bytes of an input are that bound
// (little-endian, taken modulo 2 MiB + 1); the rest is the object. Read as
// the product reads it from its file, the outcome is compared with zstd's own
// streaming decoder fed the whole object into a buffer of the bound plus one
// byte; read again with a short first read, it must keep to the bound and
// give the same bytes; pushed in pieces (as an HTTP body arrives), the same.
// Files stay out of it (the file wrapper is a few lines
// around the same decoder), so millions of inputs run in minutes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include "format/object_codec.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

constexpr std::uint64_t largest_bound = 2u << 20;

enum class Outcome { decoded, exceeded, failed };

struct Expected {
    Outcome outcome = Outcome::failed;
    std::size_t size = 0;
};

ZSTD_DCtx* model_decoder = nullptr;
std::vector<char> model_output;

Expected model_decode(std::string_view object, std::uint64_t bound)
{
    if (object.empty())
        return {};
    ZSTD_DCtx_reset(model_decoder, ZSTD_reset_session_and_parameters);
    ZSTD_inBuffer in { object.data(), object.size(), 0 };
    ZSTD_outBuffer out { model_output.data(), static_cast<std::size_t>(bound) + 1, 0 };
    for (;;) {
        const auto before_in = in.pos;
        const auto before_out = out.pos;
        const std::size_t hint = ZSTD_decompressStream(model_decoder, &out, &in);
        if (ZSTD_isError(hint))
            return {};
        if (out.pos > bound)
            return { Outcome::exceeded, out.pos };
        // An object is one frame, of the size its header declares when it
        // declares one.
        if (hint == 0) {
            const auto declared = ZSTD_getFrameContentSize(object.data(), object.size());
            if (in.pos != in.size || (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.pos))
                return {};
            return { Outcome::decoded, out.pos };
        }
        // All input taken, a frame unfinished and nothing more to give: truncated.
        if (in.pos == before_in && out.pos == before_out)
            return {};
    }
}

// Decodes `object` with a first read of `first_piece` bytes and whole reads
// after it into `written`, holding the decoder to the bound as it goes.
Result<DecodeOutcome> decode(std::string_view object, std::uint64_t bound, std::size_t first_piece, std::string& written)
{
    written.clear();
    std::size_t piece = first_piece;
    auto read = [&](std::span<std::byte> buffer) -> Result<std::size_t> {
        const std::size_t count = std::min({ buffer.size(), object.size(), piece });
        std::copy_n(reinterpret_cast<const std::byte*>(object.data()), count, buffer.data());
        object.remove_prefix(count);
        piece = buffer.size();
        return count;
    };
    auto write = [&](std::span<const std::byte> bytes) -> Result<void> {
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    auto decoded = decode_object(read, write, bound);
    require(written.size() <= bound, "never more than the bound written");
    if (decoded) {
        require(decoded->decoded_size <= bound, "never more than the bound counted");
        require(written.size() == decoded->decoded_size, "what is counted is what was written");
    }
    return decoded;
}

// Pushes `object` into the stream decoder in pieces of `piece` bytes.
Result<DecodeOutcome> push(std::string_view object, std::uint64_t bound, std::size_t piece, std::string& written)
{
    written.clear();
    auto decoder = ObjectStreamDecoder::create(
        [&](std::span<const std::byte> bytes) -> Result<void> {
            written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return {};
        },
        bound);
    require(decoder.has_value(), "a stream decoder can be made");
    while (!object.empty()) {
        const auto count = std::min(piece, object.size());
        auto fed = decoder->feed(fuzz::as_bytes(object.substr(0, count)));
        require(written.size() <= bound, "never more than the bound written, pushed");
        if (!fed)
            return std::unexpected(std::move(fed).error());
        object.remove_prefix(count);
    }
    auto decoded = decoder->finish();
    require(written.size() <= bound, "never more than the bound written, pushed");
    if (decoded) {
        require(decoded->decoded_size <= bound, "never more than the bound counted, pushed");
        require(written.size() == decoded->decoded_size, "what is counted is what was written, pushed");
    }
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    model_decoder = ZSTD_createDCtx();
    model_output.resize(largest_bound + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t raw = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    const std::uint64_t bound = raw % (largest_bound + 1);
    const auto object = fuzz::as_text(data + 4, size - 4);

    // Kept from input to input: a fresh buffer of up to 2 MiB each time
    // would cost more than the decoding.
    static std::string written;
    static std::string written_in_pieces;

    // As the product reads a downloaded object from its file: whole reads of
    // the decoder's buffer.
    auto decoded = decode(object, bound, SIZE_MAX, written);
    const auto expected = model_decode(object, bound);
    const bool engine_decoded = decoded && !decoded->exceeded_limit;
    require(engine_decoded == (expected.outcome == Outcome::decoded),
            "an object decodes within its bound exactly when zstd says so");
    if (engine_decoded) {
        require(decoded->decoded_size == expected.size, "the decoded length is zstd's");
        require(std::string_view(written) == std::string_view(model_output.data(), expected.size),
                "the decoded bytes are zstd's");
    }

    // A first read of 1 to 251 bytes, as the bits of the first four bytes
    // that the bound leaves choose: a short read must never look like the
    // end, pass the bound or change the bytes. (zstd's own verdict may
    // change: whole, it refuses some frames that it takes in pieces, an empty
    // compressed block for one.)
    auto in_pieces = decode(object, bound, raw / (largest_bound + 1) % 251 + 1, written_in_pieces);
    if (in_pieces && !in_pieces->exceeded_limit && engine_decoded)
        require(written_in_pieces == written, "the bytes are the same however the object is cut");

    // Pushed in pieces of that size, as a body comes from the network.
    auto pushed = push(object, bound, raw / (largest_bound + 1) % 251 + 1, written_in_pieces);
    if (pushed && !pushed->exceeded_limit && engine_decoded)
        require(written_in_pieces == written, "the bytes are the same however the object is pushed");
    return 0;
}
