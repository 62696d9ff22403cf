/*
 * Compresses files with zstd into an object store and reports the length and hash of the
 * compressed bytes. Data flows from a source opened with its known size through one streaming
 * loop, which hashes each piece of output and writes it if a file was given. Storing an object
 * compresses into a staging folder first, then renames the result into place unless an object is
 * already there. The digest-only path runs the same loop without a file, and encoder contexts and
 * buffers are shared between calls through a pool.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <zstd.h>

#include "core/hash.hpp"
#include "core/reuse_pool.hpp"
#include "format/manifest_paths.hpp"
#include "format/object_codec.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr int object_compression_level = 9;
constexpr std::size_t io_buffer_size = 1 << 20;

struct EncoderDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

Error zstd_error(std::size_t code) { return make_error("zstd: {}", ZSTD_getErrorName(code)); }

// A context and a pair of buffers, reused across files: building a level-9
// context and its tables costs more than compressing a small file.
struct EncoderState {
    std::unique_ptr<ZSTD_CCtx, EncoderDeleter> context { ZSTD_createCCtx() };
    std::vector<std::byte> input = std::vector<std::byte>(io_buffer_size);
    // ZSTD_CStreamOutSize is the room zstd recommends for flushing a whole compressed block, so
    // the buffer never falls below it.
    std::vector<std::byte> output = std::vector<std::byte>(std::max(io_buffer_size, ZSTD_CStreamOutSize()));
};

// zstd returns sizes and error codes in the same size_t, so a result has to pass through here
// before it is used as a number.
Result<void> check(std::size_t code)
{
    if (ZSTD_isError(code))
        return std::unexpected(zstd_error(code));
    return {};
}

struct Source {
    platform::File file;
    // Length at the time of the stat; compress pledges it to zstd and uses it to recognise the
    // last chunk.
    std::uint64_t size = 0;
};

Result<Source> open_source(const std::filesystem::path& source)
{
    QUORL_ASSIGN_OR_RETURN(auto metadata, add_context(platform::file_metadata(source),
                                                      fmt::format("failed to stat {}", platform::display(source))));
    QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_read(source),
                                                  fmt::format("failed to open {}", platform::display(source))));
    return Source { std::move(file), metadata.size };
}

// One frame, with the source length in its header; the bytes are hashed on
// the way out, and written to `output` when there is one.
Result<EncodedObject> compress(Source& source, platform::File* output)
{
    static ReusePool<EncoderState> encoders;
    auto lease = encoders.take();
    EncoderState& state = *lease;
    // Creating the context can yield null, which the state's initializer doesn't check.
    if (!state.context)
        return std::unexpected(Error("zstd: cannot create an encoder"));
    ZSTD_CCtx* context = state.context.get();
    // A pooled context may still hold settings or an unfinished frame from a call that returned
    // early on an error.
    QUORL_TRY(check(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters)));
    QUORL_TRY(check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, object_compression_level)));
    // The length lets zstd size its tables to the file, as the zstd tool does;
    // a file that changes length meanwhile fails instead of being half-read.
    QUORL_TRY(check(ZSTD_CCtx_setPledgedSrcSize(context, source.size)));

    EncodedObject encoded;
    Blake3Hasher hasher;
    auto emit = [&](const ZSTD_outBuffer& out) -> Result<void> {
        auto bytes = std::span<const std::byte>(state.output.data(), out.pos);
        if (output)
            QUORL_TRY(output->write_all(bytes));
        hasher.update(bytes);
        // Size and hash both describe the compressed frame, not the source.
        encoded.size += out.pos;
        return {};
    };

    std::uint64_t consumed = 0;
    for (bool finished = false; !finished;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, source.file.read(state.input));
        // With a size of 2.5 MiB and full reads, consumed reaches 1, 2, then 2.5 MiB, and the
        // third chunk is the last. An empty source gives count 0 at once and still yields a valid,
        // empty frame.
        consumed += count;
        // The last chunk ends the frame, so a file read in one piece is
        // compressed in one call.
        const bool last = count == 0 || consumed >= source.size;
        // Declared outside the inner loop because in.pos carries the progress from one call to the
        // next, while the output buffer starts afresh each time.
        ZSTD_inBuffer in { state.input.data(), count, 0 };
        const auto mode = last ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer out { state.output.data(), state.output.size(), 0 };
            std::size_t remaining = ZSTD_compressStream2(context, &out, &in, mode);
            QUORL_TRY(check(remaining));
            QUORL_TRY(emit(out));
            // Before the last chunk it is enough that the input is used up, as zstd may hold back
            // output for a later call. At the end, only a remaining of 0 means the frame is
            // completely flushed.
            if (last ? remaining == 0 : in.pos == in.size)
                break;
        }
        finished = last;
    }
    encoded.hash = hasher.finalize_hex();
    return encoded;
}

Result<EncodedObject> compress_file(const std::filesystem::path& source, const std::filesystem::path& target)
{
    QUORL_ASSIGN_OR_RETURN(auto input, open_source(source));
    QUORL_ASSIGN_OR_RETURN(auto output, add_context(platform::File::create_write(target),
                                                    fmt::format("failed to create {}", platform::display(target))));
    QUORL_ASSIGN_OR_RETURN(auto encoded, compress(input, &output));
    // Closed explicitly so that a failure to close fails the encoding too.
    QUORL_TRY(output.close());
    return encoded;
}

std::filesystem::path staging_name(const std::filesystem::path& object)
{
    auto name = object.filename();
    // The object's own name is checked before the suffix is added; a name that is refused gives
    // way to a fixed one.
    if (!normalize_relative_path({}, name))
        return "object.zst.tmp";
    name += ".tmp";
    return name;
}

Result<void> create_folder(const std::filesystem::path& folder)
{
    return add_context(platform::create_folders(folder),
                       fmt::format("failed to create directory {}", platform::display(folder)));
}

} // namespace

Result<EncodedObject> encode_object_file(const std::filesystem::path& source, const std::filesystem::path& object)
{
    const auto parent = object.parent_path();
    if (parent.empty())
        return std::unexpected(make_error("object path has no parent: {}", platform::display(object)));
    // For store/ab/abcd.zst the parent is store/ab and the store is store, so staging happens at
    // store/.staging/abcd.zst.tmp. A path such as ab/abcd.zst leaves the store empty and is
    // refused.
    const auto store = parent.parent_path();
    if (store.empty())
        return std::unexpected(make_error("invalid object path {}", platform::display(object)));
    QUORL_TRY(create_folder(parent));
    const auto staging_folder = store / ".staging";
    QUORL_TRY(create_folder(staging_folder));
    const auto staging = staging_folder / staging_name(object);

    auto encoded = compress_file(source, staging);
    // The staging file may be partly written; the result of removing it is ignored so that the
    // caller gets the compression error.
    if (!encoded) {
        (void)platform::remove_file(staging);
        return encoded;
    }

    if (platform::file_metadata(object)) {
        // Written meanwhile by someone else: theirs stays, and is what the
        // manifest must describe.
        (void)platform::remove_file(staging);
        QUORL_ASSIGN_OR_RETURN(auto metadata, platform::file_metadata(object));
        QUORL_ASSIGN_OR_RETURN(auto hash, hash_file(object));
        return EncodedObject { metadata.size, std::move(hash) };
    }
    // The object's name appears only once the frame is complete and its file closed.
    QUORL_TRY(add_context(platform::rename_file(staging, object),
                          fmt::format("failed to rename {} to {}", platform::display(staging), platform::display(object))));
    return encoded;
}

std::string object_encoder_identity()
{
    // Names what the encoder's setup consists of; the buffer size prints as 1024 KiB, from 1048576
    // >> 10.
    return fmt::format("zstd {}, level {}, one frame with its length, {} KiB reads, {}", ZSTD_versionString(),
                       object_compression_level, io_buffer_size >> 10, QUORL_TARGET_PROCESSOR);
}

Result<EncodedObject> encoded_digest(const std::filesystem::path& source)
{
    QUORL_ASSIGN_OR_RETURN(auto input, open_source(source));
    // Same settings and read size as for a stored object, so the digest can be had without writing
    // a file.
    return compress(input, nullptr);
}

Result<void> compress_to_object(const std::filesystem::path& source, const std::filesystem::path& object)
{
    QUORL_TRY(encode_object_file(source, object));
    return {};
}

} // namespace quorl
