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

// The frame's header is kept to hold the result to the size it declares:
// zstd checks that itself for some ways of cutting the input into pieces but
// not for all (an empty last block after a one-byte first piece).
struct ObjectStreamDecoder::State {
    ReusePool<DecoderState>::Lease decoder;
    WriteChunk write;
    std::uint64_t limit = 0;
    DecodeOutcome outcome;
    std::size_t last_hint = 1;
    bool fed_any = false;
    // 18 bytes: zstd's largest frame header (ZSTD_FRAMEHEADERSIZE_MAX, which
    // it publishes only to static linking).
    std::array<std::byte, 18> header {};
    std::size_t header_size = 0;

    // Hands what the decoder produced on; false once the limit is passed.
    Result<bool> emit(std::size_t produced)
    {
        // More bytes than promised can never be right; stop before the disk fills.
        if (produced > limit - outcome.decoded_size) {
            outcome.exceeded_limit = true;
            return false;
        }
        outcome.decoded_size += produced;
        QUORL_TRY(write(std::span(decoder->out_buffer.data(), produced)));
        return true;
    }
};

Result<ObjectStreamDecoder> ObjectStreamDecoder::create(WriteChunk write, std::uint64_t limit)
{
    auto state = std::make_unique<State>();
    state->decoder = decoder_states().take();
    state->write = std::move(write);
    state->limit = limit;
    auto& decoder = *state->decoder;
    if (!decoder.context)
        decoder.context.reset(ZSTD_createDCtx());
    if (!decoder.context)
        return std::unexpected(Error("zstd: cannot create a decoder"));
    // An earlier object may have stopped in the middle of a frame.
    ZSTD_DCtx_reset(decoder.context.get(), ZSTD_reset_session_only);
    return ObjectStreamDecoder(std::move(state));
}

ObjectStreamDecoder::ObjectStreamDecoder(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

ObjectStreamDecoder::ObjectStreamDecoder(ObjectStreamDecoder&&) noexcept = default;
ObjectStreamDecoder& ObjectStreamDecoder::operator=(ObjectStreamDecoder&&) noexcept = default;

ObjectStreamDecoder::~ObjectStreamDecoder()
{
    if (m_state && m_state->decoder->context
        && ZSTD_sizeof_DCtx(m_state->decoder->context.get()) > largest_kept_decoder)
        m_state->decoder->context.reset();
}

std::span<std::byte> ObjectStreamDecoder::input_buffer() { return m_state->decoder->in_buffer; }

bool ObjectStreamDecoder::exceeded_limit() const { return m_state->outcome.exceeded_limit; }

Result<void> ObjectStreamDecoder::feed(std::span<const std::byte> bytes)
{
    State& state = *m_state;
    if (bytes.empty() || state.outcome.exceeded_limit)
        return {};
    if (state.fed_any && state.last_hint == 0)
        return std::unexpected(Error("zstd: data after the object's frame"));
    state.fed_any = true;
    const std::size_t kept = std::min(bytes.size(), state.header.size() - state.header_size);
    std::copy_n(bytes.begin(), kept, state.header.begin() + static_cast<std::ptrdiff_t>(state.header_size));
    state.header_size += kept;
    ZSTD_DCtx* context = state.decoder->context.get();
    ZSTD_inBuffer in { bytes.data(), bytes.size(), 0 };
    while (in.pos < in.size) {
        // An object is one frame.
        if (state.last_hint == 0)
            return std::unexpected(Error("zstd: data after the object's frame"));
        ZSTD_outBuffer out { state.decoder->out_buffer.data(), state.decoder->out_buffer.size(), 0 };
        state.last_hint = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(state.last_hint))
            return std::unexpected(zstd_error(state.last_hint));
        QUORL_ASSIGN_OR_RETURN(bool within, state.emit(out.pos));
        if (!within)
            return {};
    }
    return {};
}

Result<DecodeOutcome> ObjectStreamDecoder::finish()
{
    State& state = *m_state;
    if (state.outcome.exceeded_limit)
        return state.outcome;
    ZSTD_DCtx* context = state.decoder->context.get();
    // Flush what the decoder still holds for a frame whose input is all read.
    while (state.last_hint != 0 && state.fed_any) {
        ZSTD_inBuffer in { nullptr, 0, 0 };
        ZSTD_outBuffer out { state.decoder->out_buffer.data(), state.decoder->out_buffer.size(), 0 };
        state.last_hint = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(state.last_hint))
            return std::unexpected(zstd_error(state.last_hint));
        if (out.pos == 0)
            break;
        QUORL_ASSIGN_OR_RETURN(bool within, state.emit(out.pos));
        if (!within)
            return state.outcome;
    }
    if (!state.fed_any || state.last_hint != 0)
        return std::unexpected(Error("zstd: truncated or empty object"));
    const unsigned long long declared = ZSTD_getFrameContentSize(state.header.data(), state.header_size);
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != state.outcome.decoded_size)
        return std::unexpected(make_error("zstd: the frame declares {} bytes and decodes to {}", declared,
                                          state.outcome.decoded_size));
    return state.outcome;
}

Result<DecodeOutcome> decode_object(const ReadChunk& read, const WriteChunk& write, std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto decoder, ObjectStreamDecoder::create(write, limit));
    // Read straight into the decoder's own input buffer: no copy, no allocation.
    const auto buffer = decoder.input_buffer();
    for (;;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, read(buffer));
        if (count == 0)
            break;
        QUORL_TRY(decoder.feed(buffer.first(count)));
        if (decoder.exceeded_limit())
            break;
    }
    return decoder.finish();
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
