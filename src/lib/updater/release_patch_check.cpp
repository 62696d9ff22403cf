#include "updater/release_patch_check.hpp"

#include "core/hash.hpp"
#include "format/index.hpp"
#include "format/patch_codec.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// The most an object of `content` bytes may be: zstd's own bound is the
// content plus 1/256 and a few hundred bytes, and the publisher's objects
// are smaller still. The base object is named by its content's digest alone,
// with no signed size: this bounds how much of it is read.
std::uint64_t largest_object_for(std::uint64_t content)
{
    return content + content / 128 + (64 << 10);
}

// The check's files, removed when it ends however it ends.
struct ScratchFiles {
    std::filesystem::path patch;
    std::filesystem::path base;
    std::filesystem::path output;

    ~ScratchFiles()
    {
        for (const auto* file : { &patch, &base, &output })
            (void)platform::remove_file(*file);
    }
};

Result<platform::File> create(const std::filesystem::path& path)
{
    return add_context(platform::File::create_write(path), fmt::format("failed to create {}", platform::display(path)));
}

// Copies the patch into `file`: empty when it has the listed size and digest,
// else what it is.
std::optional<std::string> fetch_patch(const ReleaseSource& source, const PatchEntry& line,
                                       const std::filesystem::path& file, PatchCheck& check)
{
    auto output = create(file);
    if (!output) {
        check.unverifiable = output.error().chain();
        return std::nullopt;
    }
    FileReading reading(line.patch_size, std::move(*output));
    auto streamed = source.stream_object(line.patch, reading);
    auto found = reading.finish();
    check.bytes = found.size;
    if (found.write_error) {
        check.unverifiable = found.write_error->chain();
        return std::nullopt;
    }
    if (!streamed)
        return streamed.error().chain();
    if (found.larger && found.declared_size)
        return fmt::format("size {}, the patch list says {}", *found.declared_size, line.patch_size);
    if (found.larger)
        return fmt::format("more than {} bytes, the patch list says {}", line.patch_size, line.patch_size);
    if (found.size != line.patch_size)
        return fmt::format("size {}, the patch list says {}", found.size, line.patch_size);
    if (found.hash != line.patch_hash)
        return fmt::format("BLAKE3 {}, the patch list says {}", found.hash, line.patch_hash);
    return std::nullopt;
}

// Decodes the release's object of the patch's base into `file`: empty when
// it gives the base, else why it cannot be used.
std::optional<std::string> fetch_base(const ReleaseSource& source, const PatchEntry& line,
                                      const std::filesystem::path& file)
{
    const auto name = object_name_for_hash(line.from_hash);
    auto output = create(file);
    if (!output)
        return output.error().chain();
    ObjectReading reading(largest_object_for(line.from_size), line.from_size, std::move(*output));
    auto streamed = source.stream_object(name, reading);
    auto found = reading.finish();
    auto base = [&](const std::string& what) { return fmt::format("its base {}: {}", name, what); };
    if (!streamed)
        return base(streamed.error().chain());
    if (found.larger)
        return base(fmt::format("more than {} bytes", largest_object_for(line.from_size)));
    if (found.decode_error)
        return base(fmt::format("does not decode: {}", found.decode_error->chain()));
    if (found.decodes_larger || found.decoded_size != line.from_size || found.decoded_hash != line.from_hash)
        return base(fmt::format("does not decode to the content its name gives, {} bytes of BLAKE3 {}", line.from_size,
                                line.from_hash));
    return std::nullopt;
}

} // namespace

PatchCheck check_patch(const ReleaseSource& source, const PatchEntry& line, const std::filesystem::path& scratch,
                       std::size_t slot)
{
    PatchCheck check;
    const auto subject = fmt::format("patch {} ({})", line.patch, line.path);
    const ScratchFiles files { scratch / fmt::format("{}.patch", slot), scratch / fmt::format("{}.base", slot),
                               scratch / fmt::format("{}.output", slot) };
    auto problem = fetch_patch(source, line, files.patch, check);
    if (problem || check.unverifiable) {
        if (problem)
            check.problem = fmt::format("{}: {}", subject, *problem);
        else
            check.unverifiable = fmt::format("{}: unverifiable: {}", subject, *check.unverifiable);
        return check;
    }
    if (auto unusable = fetch_base(source, line, files.base)) {
        check.unverifiable = fmt::format("{}: unverifiable: {}", subject, *unusable);
        return check;
    }
    // Whether the patch applies is the release's concern; whether this
    // machine's scratch folder can hold the files (room, mapping) is not,
    // and says nothing against the release.
    auto unverifiable = [&](const Error& error) {
        check.unverifiable = fmt::format("{}: unverifiable: {}", subject, error.chain());
        return check;
    };
    auto mapped = map_patch_files(files.base, files.patch, files.output, line.to_size);
    if (!mapped)
        return unverifiable(mapped.error());
    if (auto applied = apply_patch(mapped->base.bytes(), mapped->patch.bytes(), mapped->output.writable()); !applied) {
        check.problem = fmt::format("{}: does not apply to its base: {}", subject, applied.error().chain());
        return check;
    }
    if (auto closed = mapped->output.close(); !closed)
        return unverifiable(closed.error());
    auto digest = hash_file(files.output);
    if (!digest)
        check.unverifiable = fmt::format("{}: unverifiable: {}", subject, digest.error().chain());
    else if (*digest != line.to_hash)
        check.problem = fmt::format("{}: gives BLAKE3 {}, the patch list says {}", subject, *digest, line.to_hash);
    return check;
}

} // namespace quorl
