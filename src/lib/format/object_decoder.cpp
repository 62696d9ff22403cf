#include "format/object_codec.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <zstd.h>

#include "core/reuse_pool.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

Error zstd_error(std::size_t code) { return make_error("zstd: {}", ZSTD_getErrorName(code)); }

// A decoder and its buffers cost a few hundred kilobytes to make, more than
// decoding a small object: a first install of 100,000 files reuses a few.
struct DecoderState {
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> context;
    std::vector<std::byte> in_buffer = std::vector<std::byte>(ZSTD_DStreamInSize());
    std::vector<std::byte> out_buffer = std::vector<std::byte>(ZSTD_DStreamOutSize());
};

// A decoder keeps the window of the largest frame it has decoded; one that
// grew past this is dropped instead of kept for the process's life.
constexpr std::size_t largest_kept_decoder = 16 << 20;

ReusePool<DecoderState>& decoder_states()
{
    static ReusePool<DecoderState> pool;
    return pool;
}

} // namespace

Result<DecodeOutcome> decode_object(const ReadChunk& read, const WriteChunk& write, std::uint64_t limit)
{
    auto state = decoder_states().take();
    if (!state->context)
        state->context.reset(ZSTD_createDCtx());
    if (!state->context)
        return std::unexpected(Error("zstd: cannot create a decoder"));
    // An earlier object may have stopped in the middle of a frame.
    ZSTD_DCtx_reset(state->context.get(), ZSTD_reset_session_only);
    struct DropIfLarge {
        DecoderState& state;
        ~DropIfLarge()
        {
            if (ZSTD_sizeof_DCtx(state.context.get()) > largest_kept_decoder)
                state.context.reset();
        }
    } drop_if_large { *state };
    ZSTD_DCtx* context = state->context.get();
    std::span<std::byte> in_buffer(state->in_buffer);
    std::span<std::byte> out_buffer(state->out_buffer);
    DecodeOutcome outcome;
    std::size_t last_hint = 1;
    bool read_any = false;
    // The frame's header, kept to hold the result to the size it declares:
    // zstd checks that itself for some ways of cutting the input into reads
    // but not for all (an empty last block after a one-byte first read).
    // 18 bytes: zstd's largest frame header (ZSTD_FRAMEHEADERSIZE_MAX, which
    // it publishes only to static linking).
    std::array<std::byte, 18> header {};
    std::size_t header_size = 0;

    for (;;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, read(in_buffer));
        if (count == 0)
            break;
        if (read_any && last_hint == 0)
            return std::unexpected(Error("zstd: data after the object's frame"));
        read_any = true;
        const std::size_t kept = std::min(count, header.size() - header_size);
        std::copy_n(in_buffer.begin(), kept, header.begin() + static_cast<std::ptrdiff_t>(header_size));
        header_size += kept;
        ZSTD_inBuffer in { in_buffer.data(), count, 0 };
        while (in.pos < in.size) {
            // An object is one frame.
            if (last_hint == 0)
                return std::unexpected(Error("zstd: data after the object's frame"));
            ZSTD_outBuffer out { out_buffer.data(), out_buffer.size(), 0 };
            last_hint = ZSTD_decompressStream(context, &out, &in);
            if (ZSTD_isError(last_hint))
                return std::unexpected(zstd_error(last_hint));
            // More bytes than promised can never be right; stop before the disk fills.
            if (out.pos > limit - outcome.decoded_size) {
                outcome.exceeded_limit = true;
                return outcome;
            }
            outcome.decoded_size += out.pos;
            QUORL_TRY(write(std::span(out_buffer.data(), out.pos)));
        }
    }
    // Flush what the decoder still holds for a frame whose input is all read.
    while (last_hint != 0 && read_any) {
        ZSTD_inBuffer in { nullptr, 0, 0 };
        ZSTD_outBuffer out { out_buffer.data(), out_buffer.size(), 0 };
        last_hint = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(last_hint))
            return std::unexpected(zstd_error(last_hint));
        if (out.pos == 0)
            break;
        if (out.pos > limit - outcome.decoded_size) {
            outcome.exceeded_limit = true;
            return outcome;
        }
        outcome.decoded_size += out.pos;
        QUORL_TRY(write(std::span(out_buffer.data(), out.pos)));
    }
    if (!read_any || last_hint != 0)
        return std::unexpected(Error("zstd: truncated or empty object"));
    const unsigned long long declared = ZSTD_getFrameContentSize(header.data(), header_size);
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != outcome.decoded_size)
        return std::unexpected(make_error("zstd: the frame declares {} bytes and decodes to {}", declared,
                                          outcome.decoded_size));
    return outcome;
}

Result<DecodeOutcome> decode_object_file(const std::filesystem::path& object,
                                         const std::filesystem::path& output, std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto input, add_context(platform::File::open_read(object), fmt::format("failed to open {}", platform::display(object))));
    QUORL_ASSIGN_OR_RETURN(auto decoded, add_context(platform::File::create_write(output), fmt::format("failed to create {}", platform::display(output))));
    QUORL_ASSIGN_OR_RETURN(auto outcome,
                           decode_object([&](std::span<std::byte> buffer) { return input.read(buffer); },
                                         [&](std::span<const std::byte> bytes) { return decoded.write_all(bytes); },
                                         limit));
    if (!outcome.exceeded_limit)
        QUORL_TRY(decoded.close());
    return outcome;
}

} // namespace quorl
