#include "format/patch_codec.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

// For ZSTD_c_stableInBuffer alone: without it the encoder copies its whole
// input into a window buffer of its own, as long as the file.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "core/hash.hpp"
#include "core/reuse_pool.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr int patch_compression_level = 3;
static_assert(max_patch_content_bytes == std::uint64_t { 1 } << ZSTD_WINDOWLOG_MAX_64);
constexpr std::size_t output_chunk_size = 1 << 20;

struct EncoderDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A decoder costs more to make than applying a small file's patch (on some
// virtual machines most of it in page faults of its fresh memory). Decoding
// in one shot into the output, it keeps no window, so any may be kept.
struct PatchDecoder {
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> context;
};

ReusePool<PatchDecoder>& patch_decoders()
{
    static ReusePool<PatchDecoder> pool;
    return pool;
}

Error zstd_error(std::size_t code) { return make_error("zstd: {}", ZSTD_getErrorName(code)); }

Result<void> check(std::size_t code)
{
    if (ZSTD_isError(code))
        return std::unexpected(zstd_error(code));
    return {};
}

// The smallest window that reaches back over the longer of the two contents,
// so that a byte of the new file finds its place in the earlier one however
// far the content around it moved.
int window_log_for(std::uint64_t longest)
{
    const int covering = longest <= 1 ? 0 : std::bit_width(longest - 1);
    return std::clamp(covering, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX_64);
}

Result<platform::MappedFile> map_content(const std::filesystem::path& path)
{
    QUORL_ASSIGN_OR_RETURN(auto mapped, add_context(platform::MappedFile::map_read(path),
                                                    fmt::format("failed to open {}", platform::display(path))));
    if (mapped.bytes().size() > max_patch_content_bytes)
        return std::unexpected(make_error("{} has {} bytes, more than a patch can cover ({})",
                                          platform::display(path), mapped.bytes().size(), max_patch_content_bytes));
    return mapped;
}

// One frame from `base` to `target`, written to `output` in pieces and hashed
// on the way out.
Result<EncodedObject> encode(std::span<const std::byte> base, std::span<const std::byte> target,
                             platform::File& output)
{
    std::unique_ptr<ZSTD_CCtx, EncoderDeleter> context(ZSTD_createCCtx());
    if (!context)
        return std::unexpected(Error("zstd: cannot create an encoder"));
    ZSTD_CCtx* cctx = context.get();
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, patch_compression_level)));
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)));
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                                           window_log_for(std::max(base.size(), target.size())))));
    // The result is checked against its BLAKE3 by whoever applies the patch.
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)));
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)));
    // The mapped target stays in place until the frame ends: zstd reads it
    // where it lies instead of copying it into a window of its own.
    QUORL_TRY(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1)));
    QUORL_TRY(check(ZSTD_CCtx_setPledgedSrcSize(cctx, target.size())));
    // Referenced, not copied: the mapping outlives the frame.
    QUORL_TRY(check(ZSTD_CCtx_refPrefix(cctx, base.data(), base.size())));

    std::vector<std::byte> chunk(std::max(output_chunk_size, ZSTD_CStreamOutSize()));
    EncodedObject encoded;
    Blake3Hasher hasher;
    ZSTD_inBuffer in { target.data(), target.size(), 0 };
    for (;;) {
        ZSTD_outBuffer out { chunk.data(), chunk.size(), 0 };
        const std::size_t remaining = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        QUORL_TRY(check(remaining));
        const auto bytes = std::span<const std::byte>(chunk.data(), out.pos);
        QUORL_TRY(output.write_all(bytes));
        hasher.update(bytes);
        encoded.size += out.pos;
        if (remaining == 0)
            break;
    }
    encoded.hash = hasher.finalize_hex();
    return encoded;
}

// zstd's magic number, as its frames begin with it (little-endian).
constexpr std::byte frame_magic[4] = { std::byte { 0x28 }, std::byte { 0xB5 }, std::byte { 0x2F }, std::byte { 0xFD } };
static_assert(ZSTD_MAGICNUMBER == 0xFD2FB528);

// The patch must be one whole frame that promises no other length than the
// output's: checked before anything is decoded.
Result<void> check_frame(std::span<const std::byte> patch, std::uint64_t output_size)
{
    if (patch.size() < std::size(frame_magic) || !std::equal(std::begin(frame_magic), std::end(frame_magic), patch.begin()))
        return std::unexpected(Error("the patch is not a zstd frame"));
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
    if (ZSTD_isError(frame_size))
        return std::unexpected(zstd_error(frame_size).context("the patch is not a whole zstd frame"));
    if (frame_size != patch.size())
        return std::unexpected(make_error("data after the patch's zstd frame ({} bytes)", patch.size() - frame_size));
    const unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        return std::unexpected(Error("the patch is not a zstd frame"));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != output_size)
        return std::unexpected(make_error("the patch gives {} bytes, not {}", declared, output_size));
    return {};
}

} // namespace

Result<EncodedObject> encode_patch_file(const std::filesystem::path& base, const std::filesystem::path& target,
                                        const std::filesystem::path& patch)
{
    QUORL_ASSIGN_OR_RETURN(auto base_content, map_content(base));
    QUORL_ASSIGN_OR_RETURN(auto target_content, map_content(target));
    QUORL_ASSIGN_OR_RETURN(auto output, add_context(platform::File::create_write(patch),
                                                    fmt::format("failed to create {}", platform::display(patch))));
    auto encoded = add_context(encode(base_content.bytes(), target_content.bytes(), output),
                               fmt::format("failed to make the patch from {} to {}", platform::display(base),
                                           platform::display(target)));
    if (encoded) {
        if (auto closed = output.close(); !closed)
            encoded = std::unexpected(
                std::move(closed).error().context(fmt::format("failed to write {}", platform::display(patch))));
    }
    if (!encoded) {
        (void)output.close();
        (void)platform::remove_file(patch);
    }
    return encoded;
}

Result<void> apply_patch(std::span<const std::byte> base, std::span<const std::byte> patch,
                         std::span<std::byte> output)
{
    QUORL_TRY(check_frame(patch, output.size()));
    auto decoder = patch_decoders().take();
    if (!decoder->context)
        decoder->context.reset(ZSTD_createDCtx());
    if (!decoder->context)
        return std::unexpected(Error("zstd: cannot create a decoder"));
    ZSTD_DCtx* dctx = decoder->context.get();
    // The last patch's base and parameters are not this one's.
    QUORL_TRY(check(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)));
    QUORL_TRY(check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX_64)));
    QUORL_TRY(check(ZSTD_DCtx_refPrefix(dctx, base.data(), base.size())));
    // One shot into the output: zstd reads back from the output itself and
    // the base, so it holds no window of its own however long the file.
    const std::size_t produced = ZSTD_decompressDCtx(dctx, output.data(), output.size(), patch.data(), patch.size());
    if (ZSTD_isError(produced)) {
        if (ZSTD_getErrorCode(produced) == ZSTD_error_dstSize_tooSmall)
            return std::unexpected(make_error("the patch gives more than {} bytes", output.size()));
        return std::unexpected(zstd_error(produced));
    }
    if (produced != output.size())
        return std::unexpected(make_error("the patch gives {} bytes, not {}", produced, output.size()));
    return {};
}

Result<PatchFiles> map_patch_files(const std::filesystem::path& base, const std::filesystem::path& patch,
                                   const std::filesystem::path& output, std::uint64_t output_size)
{
    if (output_size > max_patch_content_bytes)
        return std::unexpected(make_error("{} would have {} bytes, more than a patch can give ({})",
                                          platform::display(output), output_size, max_patch_content_bytes));
    QUORL_ASSIGN_OR_RETURN(auto base_content, map_content(base));
    QUORL_ASSIGN_OR_RETURN(auto patch_content,
                           add_context(platform::MappedFile::map_read(patch),
                                       fmt::format("failed to open {}", platform::display(patch))));
    QUORL_ASSIGN_OR_RETURN(auto result, add_context(platform::MappedFile::create_write(output, output_size),
                                                    fmt::format("failed to create {}", platform::display(output))));
    return PatchFiles { std::move(base_content), std::move(patch_content), std::move(result) };
}

Result<void> apply_patch_file(const std::filesystem::path& base, const std::filesystem::path& patch,
                              const std::filesystem::path& output, std::uint64_t output_size)
{
    QUORL_ASSIGN_OR_RETURN(auto files, map_patch_files(base, patch, output, output_size));
    auto applied = add_context(apply_patch(files.base.bytes(), files.patch.bytes(), files.output.writable()),
                               fmt::format("failed to apply the patch {} to {}", platform::display(patch),
                                           platform::display(base)));
    // Unmapped before anything else happens to it: Windows neither renames
    // nor deletes a mapped file.
    auto closed = add_context(files.output.close(), fmt::format("failed to write {}", platform::display(output)));
    if (applied && !closed)
        applied = std::move(closed);
    if (!applied)
        (void)platform::remove_file(output);
    return applied;
}

} // namespace quorl
