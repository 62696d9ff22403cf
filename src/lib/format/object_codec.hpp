#pragma once

// zstd objects: one standard frame per file, no dictionary. With the patch
// codec (patch_codec.hpp), the only module that touches zstd.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "quorl/error.hpp"

namespace quorl {

struct DecodeOutcome {
    std::uint64_t decoded_size = 0;
    // The object would have produced more than the limit; decoding stopped there.
    bool exceeded_limit = false;
};

// Decodes the object that `read` gives (a count of 0 at its end) into
// `write`, never passing it more than `limit` bytes in all.
using ReadChunk = std::function<Result<std::size_t>(std::span<std::byte>)>;
using WriteChunk = std::function<Result<void>(std::span<const std::byte>)>;
Result<DecodeOutcome> decode_object(const ReadChunk& read, const WriteChunk& write, std::uint64_t limit);

// The same decoder for bytes that arrive by push (an HTTP body) instead of
// being read: feed() every piece in order, then finish() for the verdict,
// which is decode_object's for the same bytes however they were cut. Once the
// limit is passed, feed() takes nothing more and finish() says so. After an
// error from either, call neither again. One thread at a time.
class ObjectStreamDecoder {
public:
    static Result<ObjectStreamDecoder> create(WriteChunk write, std::uint64_t limit);
    ~ObjectStreamDecoder();
    ObjectStreamDecoder(ObjectStreamDecoder&&) noexcept;
    ObjectStreamDecoder& operator=(ObjectStreamDecoder&&) noexcept;

    Result<void> feed(std::span<const std::byte> bytes);
    Result<DecodeOutcome> finish();
    bool exceeded_limit() const;
    // The decoder's own buffer of the size zstd recommends for one piece: a
    // reader may fill it and feed what it filled.
    std::span<std::byte> input_buffer();

private:
    struct State;
    explicit ObjectStreamDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Streams `object` into `output` (created or truncated), never writing more
// than `limit` bytes. Blocks; run it on a worker.
Result<DecodeOutcome> decode_object_file(const std::filesystem::path& object,
                                         const std::filesystem::path& output, std::uint64_t limit);

// Compresses `source` into `object` as one zstd frame at level 9, through a
// staging file in "versionado/.staging" renamed onto the object path; an
// object that appeared meanwhile is kept and the staging file dropped.
// Blocks; run it on a worker. Two calls must not write the same object at once.
Result<void> compress_to_object(const std::filesystem::path& source, const std::filesystem::path& object);

struct EncodedObject {
    std::uint64_t size = 0;
    // BLAKE3 of the object's bytes, 64 lowercase hex digits.
    std::string hash;
};

// compress_to_object, also giving the object's length and digest, taken from
// the bytes as they were written instead of reading the object back.
Result<EncodedObject> encode_object_file(const std::filesystem::path& source, const std::filesystem::path& object);

// What decides an object's bytes besides its file, as one text: zstd makes
// the same frame of the same input only at the same version and parameters,
// and picks its match finder by the processor. An object recorded with this
// text and the content it was made from is, byte for byte, the one
// encode_object_file makes of that content here. Change the text whenever
// the encoder changes how it drives zstd.
std::string object_encoder_identity();

// The length and digest of the object encode_object_file would write for
// `source` now, written nowhere: what an object made elsewhere must match to
// stand in for it. Costs a compression. Blocks; run it on a worker.
Result<EncodedObject> encoded_digest(const std::filesystem::path& source);

} // namespace quorl
