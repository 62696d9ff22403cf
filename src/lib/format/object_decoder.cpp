#include "format/object_codec.hpp"

#include <memory>
#include <vector>

#include <zstd.h>

#include "quorl/platform.hpp"

namespace quorl {

namespace {

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

Error zstd_error(std::size_t code) { return make_error("zstd: {}", ZSTD_getErrorName(code)); }

} // namespace

Result<DecodeOutcome> decode_object_file(const std::filesystem::path& object,
                                         const std::filesystem::path& output, std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto input, add_context(platform::File::open_read(object), fmt::format("failed to open {}", platform::display(object))));
    QUORL_ASSIGN_OR_RETURN(auto decoded, add_context(platform::File::create_write(output), fmt::format("failed to create {}", platform::display(output))));

    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> context(ZSTD_createDCtx());
    if (!context)
        return std::unexpected(Error("zstd: cannot create a decoder"));

    std::vector<std::byte> in_buffer(ZSTD_DStreamInSize());
    std::vector<std::byte> out_buffer(ZSTD_DStreamOutSize());
    DecodeOutcome outcome;
    std::size_t last_hint = 1;
    bool read_any = false;

    for (;;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, input.read(in_buffer));
        if (count == 0)
            break;
        read_any = true;
        ZSTD_inBuffer in { in_buffer.data(), count, 0 };
        while (in.pos < in.size) {
            ZSTD_outBuffer out { out_buffer.data(), out_buffer.size(), 0 };
            last_hint = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(last_hint))
                return std::unexpected(zstd_error(last_hint));
            // More bytes than promised can never be right; stop before the disk fills.
            if (out.pos > limit - outcome.decoded_size) {
                outcome.exceeded_limit = true;
                return outcome;
            }
            outcome.decoded_size += out.pos;
            QUORL_TRY(decoded.write_all(std::span(out_buffer.data(), out.pos)));
        }
    }
    // Flush what the decoder still holds for a frame whose input is all read.
    while (last_hint != 0 && read_any) {
        ZSTD_inBuffer in { nullptr, 0, 0 };
        ZSTD_outBuffer out { out_buffer.data(), out_buffer.size(), 0 };
        last_hint = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(last_hint))
            return std::unexpected(zstd_error(last_hint));
        if (out.pos == 0)
            break;
        if (out.pos > limit - outcome.decoded_size) {
            outcome.exceeded_limit = true;
            return outcome;
        }
        outcome.decoded_size += out.pos;
        QUORL_TRY(decoded.write_all(std::span(out_buffer.data(), out.pos)));
    }
    if (!read_any || last_hint != 0)
        return std::unexpected(Error("zstd: truncated or empty object"));
    QUORL_TRY(decoded.close());
    return outcome;
}

} // namespace quorl
