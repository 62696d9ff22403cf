#include "publisher/previous_release.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

Result<std::string> read_text(const std::filesystem::path& file)
{
    QUORL_ASSIGN_OR_RETURN(auto input, platform::File::open_read_regular(file));
    std::string text;
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, input.read(buffer));
        if (count == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
}

// Reads `object` once: its bytes are hashed and decoded, and the decoded
// bytes hashed and written to `decoded`. True when all of it is what `line`
// says, false when the object is missing, unreadable or anything else; an
// error only when `decoded` cannot be written, which says nothing about the
// object.
Result<bool> check_object(const std::filesystem::path& object, const ManifestEntry& line, platform::File& decoded)
{
    auto input = platform::File::open_read_regular(object);
    if (!input)
        return false;
    Blake3Hasher object_hasher;
    Blake3Hasher file_hasher;
    std::uint64_t object_size = 0;
    auto read = [&](std::span<std::byte> buffer) -> Result<std::size_t> {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, input->read(buffer));
        object_size += count;
        // Damaged whatever follows: reading on would only cost time.
        if (object_size > line.object_size)
            return std::unexpected(make_error("object {} is longer than {} bytes", line.object, line.object_size));
        object_hasher.update(buffer.first(count));
        return count;
    };
    std::optional<Error> write_failure;
    auto write = [&](std::span<const std::byte> bytes) -> Result<void> {
        file_hasher.update(bytes);
        auto written = decoded.write_all(bytes);
        if (!written)
            write_failure = written.error();
        return written;
    };
    auto outcome = decode_object(read, write, line.size);
    if (write_failure)
        return std::unexpected(std::move(*write_failure));
    return outcome && object_size == line.object_size && object_hasher.finalize_hex() == line.object_hash
        && !outcome->exceeded_limit && outcome->decoded_size == line.size && file_hasher.finalize_hex() == line.hash;
}

} // namespace

Result<PreviousRelease> PreviousRelease::open(const std::filesystem::path& root)
{
    const auto manifest = root / names::client_manifest_file;
    const auto context = fmt::format("failed to read the previous release's manifest {}", platform::display(manifest));
    QUORL_ASSIGN_OR_RETURN(auto text, add_context(read_text(manifest), context));
    QUORL_ASSIGN_OR_RETURN(auto entries, add_context(parse_jsonl_manifest(text), context));
    PreviousRelease release;
    release.m_root = root;
    release.m_lines = std::move(entries);
    release.m_records = read_object_records(root / names::publisher_cache_file);
    release.m_encoder = object_encoder_identity();
    for (std::size_t line = 0; line < release.m_lines.size(); ++line) {
        const ManifestEntry& entry = release.m_lines[line];
        release.m_by_object.try_emplace(entry.object, line);
        release.m_by_path.try_emplace(entry.path, line);
        release.m_by_content.try_emplace(entry.hash, line);
    }
    return release;
}

const ManifestEntry* PreviousRelease::find_in(const std::unordered_map<std::string, std::size_t>& lines,
                                              std::string_view key) const
{
    auto found = lines.find(std::string(key));
    return found == lines.end() ? nullptr : &m_lines[found->second];
}

const ManifestEntry* PreviousRelease::find(std::string_view object) const { return find_in(m_by_object, object); }

const ManifestEntry* PreviousRelease::find_path(std::string_view path) const { return find_in(m_by_path, path); }

const ManifestEntry* PreviousRelease::find_content(std::string_view hash) const
{
    return find_in(m_by_content, hash);
}

bool PreviousRelease::vouched_for(const ManifestEntry& line) const
{
    auto record = m_records.find(line.object);
    return record != m_records.end() && record->second.vouches_for(line, m_encoder);
}

Result<PreviousRelease::Encoding> PreviousRelease::probe_encoding(const std::filesystem::path& scratch) const
{
    // Content that compresses: zstd stores incompressible blocks as they are,
    // the same at every level. About 1 MiB: large enough that zstd uses the
    // parameters it uses for the big files, small enough to cost a few dozen
    // milliseconds at level 9.
    constexpr std::uint64_t probe_size = 1 << 20;
    std::vector<const ManifestEntry*> candidates;
    for (const auto& [object, line] : m_by_object)
        candidates.push_back(&m_lines[line]);
    auto order = [](const ManifestEntry* line) {
        const bool stored = line->object_size >= line->size - line->size / 8;
        const auto distance = line->size > probe_size ? line->size - probe_size : probe_size - line->size;
        return std::tuple(stored, distance, std::string_view(line->object));
    };
    std::ranges::sort(candidates, {}, order);
    // A few damaged objects must not keep the intact ones from being taken.
    candidates.resize(std::min<std::size_t>(candidates.size(), 8));

    const auto failed = fmt::format("failed to probe the previous release's compression in {}",
                                    platform::display(scratch));
    QUORL_TRY(add_context(platform::create_folders(scratch), failed));
    struct RemoveOnExit {
        const std::filesystem::path& folder;
        ~RemoveOnExit() { (void)platform::remove_tree(folder); }
    } remove_scratch { scratch };

    const auto decoded_path = scratch / "decoded";
    for (const ManifestEntry* line : candidates) {
        QUORL_ASSIGN_OR_RETURN(auto decoded, add_context(platform::File::create_write(decoded_path), failed));
        QUORL_ASSIGN_OR_RETURN(bool intact, add_context(check_object(m_root / line->object, *line, decoded), failed));
        QUORL_TRY(add_context(decoded.close(), failed));
        if (!intact)
            continue;
        QUORL_ASSIGN_OR_RETURN(auto encoded, add_context(encoded_digest(decoded_path), failed));
        return encoded.size == line->object_size && encoded.hash == line->object_hash ? Encoding::alike
                                                                                       : Encoding::otherwise;
    }
    return Encoding::untested;
}

std::optional<EncodedObject> take_previous_object(const std::filesystem::path& previous_object,
                                                  const ManifestEntry& line, bool vouched,
                                                  const std::filesystem::path& source, std::string_view file_hash,
                                                  std::uint64_t file_size, const std::filesystem::path& object,
                                                  std::optional<EncodedObject>& encoded)
{
    if (line.hash != file_hash || line.size != file_size)
        return std::nullopt;
    // A link could lead anywhere, into the publish root just emptied included.
    auto kind = platform::entry_kind(previous_object);
    if (!kind || *kind != platform::EntryKind::file)
        return std::nullopt;

    // Where the encoder stages its objects, so that what a failed run leaves
    // is found in one place.
    const auto staging_folder = object.parent_path().parent_path() / ".staging";
    auto staging = staging_folder / object.filename();
    staging += ".tmp";
    if (!platform::create_folders(object.parent_path()) || !platform::create_folders(staging_folder))
        return std::nullopt;
    (void)platform::remove_file(staging);

    // The clone (or copy) is the new release's own file, so what is checked
    // here is what it holds, whatever is written to the previous release
    // later or meanwhile. It stands in for the new file's object only if it
    // is, byte for byte, what the encoder makes of the new file: an object
    // that merely decodes to it (another level, another zstd) would give
    // another release than a full publish. The frame cannot tell: it does not
    // record the level, and frames of two levels can share every header
    // field. Either the release's database vouches that this encoder made it
    // of this content, or the file is compressed again to see. The damaged
    // are weeded out first, before the compression that settles it.
    auto taken = [&]() -> Result<void> {
        auto mismatch = [&] { return std::unexpected(make_error("object {} is not the new file's", line.object)); };
        QUORL_TRY(platform::copy_file(previous_object, staging));
        QUORL_ASSIGN_OR_RETURN(auto copied, platform::file_metadata(staging));
        if (copied.size != line.object_size)
            return mismatch();
        QUORL_ASSIGN_OR_RETURN(auto copied_hash, hash_file(staging));
        if (copied_hash != line.object_hash)
            return mismatch();
        if (!vouched) {
            if (!encoded) {
                QUORL_ASSIGN_OR_RETURN(encoded, encoded_digest(source));
            }
            if (encoded->size != line.object_size || encoded->hash != line.object_hash)
                return mismatch();
        }
        return platform::rename_file(staging, object);
    }();
    if (!taken) {
        (void)platform::remove_file(staging);
        return std::nullopt;
    }
    return EncodedObject { line.object_size, line.object_hash };
}

Result<bool> decode_previous_content(const std::filesystem::path& previous_object, const ManifestEntry& line,
                                     const std::filesystem::path& output)
{
    const auto failed = fmt::format("failed to write {}", platform::display(output));
    QUORL_ASSIGN_OR_RETURN(auto decoded, add_context(platform::File::create_write(output), failed));
    auto intact = add_context(check_object(previous_object, line, decoded), failed);
    auto closed = add_context(decoded.close(), failed);
    if (intact && *intact && !closed)
        intact = std::unexpected(std::move(closed).error());
    if (!intact || !*intact)
        (void)platform::remove_file(output);
    return intact;
}

} // namespace quorl
