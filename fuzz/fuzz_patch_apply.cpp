// Applying a patch: any patch either gives its output exactly or is refused,
// and never writes past the output (its buffer has exactly the output's
// length, so that AddressSanitizer sees a byte too far).
//
// The first byte of an input chooses the case:
//   bits 0-1  the patch: 0 and 1 made from the base and the target as the
//             publisher makes one, 2 the same with bytes of the input written
//             over it, 3 the rest of the input taken as the patch;
//   bit 2     the base: as given, or another (its last bytes dropped or one
//             changed);
//   bits 3-4  the output's length: the target's, one less, one more, or the
//             input's own length modulo 4096.
// The next two bytes are the base's length, the base follows, and the rest
// builds the target: a byte with its high bit set copies a run of the base
// (offset in the next two bytes, length in the one after), any other byte
// that many literal bytes from the input.
//
// Every outcome is held to zstd's own streaming decoder given the same base
// as prefix; a patch built honestly, applied to its own base with the
// target's length, must give the target exactly.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "format/patch_codec.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// Reads the input from the front, giving zeros once it is used up.
class Input {
public:
    explicit Input(std::string_view bytes) : m_bytes(bytes) { }
    std::uint8_t byte()
    {
        if (m_bytes.empty())
            return 0;
        const auto value = static_cast<std::uint8_t>(m_bytes.front());
        m_bytes.remove_prefix(1);
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::string_view take(std::size_t count)
    {
        const auto taken = m_bytes.substr(0, count);
        m_bytes.remove_prefix(taken.size());
        return taken;
    }
    std::string_view rest() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }

private:
    std::string_view m_bytes;
};

// A context of its own for every input, as the engine has for every patch:
// a decoder reused after a frame with a prefix refuses frames that a fresh
// one gives, even after a reset, which made the model disagree with the
// engine on an input that alone agreed.
struct EncoderDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The publisher's settings (patch_codec.cpp), in memory.
std::string make_patch(std::string_view base, std::string_view target)
{
    const std::unique_ptr<ZSTD_CCtx, EncoderDeleter> context(ZSTD_createCCtx());
    require(context != nullptr, "zstd makes an encoder");
    ZSTD_CCtx* encoder = context.get();
    const std::size_t longest = std::max(base.size(), target.size());
    const int window_log = std::max(10, longest <= 1 ? 0 : static_cast<int>(std::bit_width(longest - 1)));
    require(!ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 3)), "level");
    require(!ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1)), "long matching");
    require(!ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, window_log)), "window");
    require(!ZSTD_isError(ZSTD_CCtx_refPrefix(encoder, base.data(), base.size())), "prefix");
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(encoder, patch.data(), patch.size(), target.data(), target.size());
    require(!ZSTD_isError(size), "zstd makes the patch");
    patch.resize(size);
    return patch;
}

enum class Verdict { gives, refuses, unknown };

// zstd's streaming decoder, fed the whole patch, its output one byte longer
// than wanted so that a longer result shows. Windows beyond 8 MiB are left
// undecided rather than allocated.
Verdict model_apply(std::string_view base, std::string_view patch, std::size_t length, std::string& output)
{
    constexpr std::uint8_t magic[4] = { 0x28, 0xB5, 0x2F, 0xFD };
    if (patch.size() < 4 || !std::equal(magic, magic + 4, reinterpret_cast<const std::uint8_t*>(patch.data())))
        return Verdict::refuses;
    const std::unique_ptr<ZSTD_DCtx, DecoderDeleter> context(ZSTD_createDCtx());
    require(context != nullptr, "zstd makes a decoder");
    ZSTD_DCtx* model_decoder = context.get();
    ZSTD_DCtx_setParameter(model_decoder, ZSTD_d_windowLogMax, 23);
    ZSTD_DCtx_refPrefix(model_decoder, base.data(), base.size());
    output.assign(length + 1, '\0');
    ZSTD_inBuffer in { patch.data(), patch.size(), 0 };
    ZSTD_outBuffer out { output.data(), output.size(), 0 };
    for (;;) {
        const auto before_in = in.pos;
        const auto before_out = out.pos;
        const std::size_t hint = ZSTD_decompressStream(model_decoder, &out, &in);
        if (ZSTD_isError(hint))
            return ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge ? Verdict::unknown
                                                                                       : Verdict::refuses;
        if (out.pos > length)
            return Verdict::refuses;
        if (hint == 0) {
            const auto declared = ZSTD_getFrameContentSize(patch.data(), patch.size());
            if (in.pos != in.size || out.pos != length
                || (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.pos))
                return Verdict::refuses;
            output.resize(length);
            return Verdict::gives;
        }
        if (in.pos == before_in && out.pos == before_out)
            return Verdict::refuses;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input(fuzz::as_text(data, size));
    const std::uint8_t choice = input.byte();
    const int patch_kind = choice & 3;
    const bool other_base = (choice & 4) != 0;
    const int length_kind = (choice >> 3) & 3;

    const std::string base(input.take(input.u16()));
    std::string target;
    std::string patch;
    if (patch_kind == 3) {
        patch = input.rest();
    } else {
        while (!input.empty() && target.size() < (1u << 20)) {
            const std::uint8_t op = input.byte();
            if (op & 0x80) {
                const std::size_t offset = base.empty() ? 0 : input.u16() % base.size();
                target += std::string_view(base).substr(offset, input.byte());
            } else {
                target += input.take(op);
            }
        }
        patch = make_patch(base, target);
        if (patch_kind == 2) {
            // Bytes of the target overwrite the patch at spread positions.
            for (std::size_t i = 0; i < target.size() && i < 8; ++i)
                patch[(static_cast<std::uint8_t>(target[i]) * 7919u + i * 131u) % patch.size()] = target[i];
        }
    }

    std::string applied_base = base;
    if (other_base && !applied_base.empty()) {
        if (applied_base.size() > 1 && (choice & 0x20))
            applied_base.resize(applied_base.size() / 2);
        else
            applied_base[applied_base.size() / 2] ^= 0x5A;
    }

    std::size_t length = target.size();
    switch (length_kind) {
    case 1: length = target.empty() ? 0 : target.size() - 1; break;
    case 2: length = target.size() + 1; break;
    case 3: length = fuzz::as_text(data, size).size() % 4096; break;
    default: break;
    }

    auto output = std::make_unique<std::byte[]>(length);
    std::span<std::byte> output_span(output.get(), length);
    auto applied = apply_patch(fuzz::as_bytes(applied_base), fuzz::as_bytes(patch), output_span);
    if (!applied)
        require(!applied.error().chain().empty(), "a refusal says why");
    const std::string_view result(reinterpret_cast<const char*>(output.get()), length);

    const bool honest = patch_kind < 2 && applied_base == base;
    if (honest && length == target.size())
        require(applied.has_value() && result == target, "a patch applied to its base gives the target exactly");
    if (honest && length != target.size())
        require(!applied, "a patch refuses an output of another length than its target's");

    std::string model_output;
    switch (model_apply(applied_base, patch, length, model_output)) {
    case Verdict::gives:
        require(applied.has_value(), "what zstd's streaming decoder gives, the patch gives");
        require(result == model_output, "the same bytes as zstd's streaming decoder");
        break;
    case Verdict::refuses:
        require(!applied, "what zstd's streaming decoder refuses, the patch refuses");
        break;
    case Verdict::unknown:
        break;
    }
    return 0;
}
