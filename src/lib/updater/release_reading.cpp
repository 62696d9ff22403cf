/*
 * Reads a release's documents and objects from a folder or over HTTP, and measures objects as they
 * pass. A source hands a Reading the declared length, if it knows one, then chunk after chunk
 * until the data ends or the Reading refuses; the caller then asks the Reading for its findings.
 * Passing the size limit is such a finding, and the source reports success for it, so a caller has
 * to look at both the source's result and the findings. Documents take a simpler path: they are
 * collected in memory up to a limit.
 */
#include "updater/release_reading.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "format/manifest_paths.hpp"
#include "net/url.hpp"

namespace quorl {

namespace {

constexpr std::size_t copy_buffer_size = 128 << 10;

// Joins the client's push interface to a Reading. The Reading's bool has to become an Error here
// to stop the transfer; the real reason stays in the Reading, where stream_object looks for it.
class ReadingHttpSink final : public HttpSink {
public:
    explicit ReadingHttpSink(Reading& reading)
        : m_reading(reading)
    {
    }
    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
        // A response without a declared length passes here and is held to the limit chunk by chunk
        // in write.
        if (declared_length && !m_reading.expect(*declared_length))
            return std::unexpected(Error("larger than the manifest says"));
        return {};
    }
    Result<void> write(std::span<const std::byte> chunk) override
    {
        if (!m_reading.take(chunk))
            return std::unexpected(Error("larger than the manifest says"));
        return {};
    }

private:
    Reading& m_reading;
};

// Holds nothing but the folder's path, and each call opens its own file, so concurrent calls share
// no changing state.
class FolderSource final : public ReleaseSource {
public:
    explicit FolderSource(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }

    Result<HttpBody> read_index_file(std::string_view name, std::uint64_t limit) const override
    {
        return read_whole(m_folder / path_from_utf8(name), limit);
    }

    Result<std::optional<HttpBody>> read_index_file_if_present(std::string_view name,
                                                              std::uint64_t limit) const override
    {
        const auto path = m_folder / path_from_utf8(name);
        // Only an absent entry gives none. A failed lookup, or an entry that cannot be opened as a
        // regular file, remains an error.
        QUORL_ASSIGN_OR_RETURN(auto kind, platform::entry_kind(path));
        if (!kind)
            return std::nullopt;
        return read_whole(path, limit);
    }

    Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const override
    {
        // The index names it; a bad signature leaves that name unvouched for.
        QUORL_TRY(validate_manifest_path(name, true));
        return read_whole(local(name), limit);
    }

    Result<void> stream_object(std::string_view name, Reading& reading) const override
    {
        const auto path = local(name);
        // Looked up before opening so that an absent object is reported plainly as missing, apart
        // from one that is there but cannot be opened.
        QUORL_ASSIGN_OR_RETURN(auto kind, platform::entry_kind(path));
        if (!kind)
            return std::unexpected(Error("missing"));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_read_regular(path),
                                                      fmt::format("failed to open {}", platform::display(path))));
        QUORL_ASSIGN_OR_RETURN(auto metadata, add_context(platform::file_metadata(path),
                                                          fmt::format("failed to read {}", platform::display(path))));
        // The size on disk serves as the declared length, so an oversized file is refused before
        // its first byte. The refusal is already noted in the reading, hence success.
        if (!reading.expect(metadata.size))
            return {};
        const auto buffer = reading.buffer();
        // The one buffer is refilled on each round, so take must be done with a chunk when it
        // returns. A file that grows after its size was read is still stopped by take.
        for (;;) {
            QUORL_ASSIGN_OR_RETURN(auto count, add_context(file.read(buffer), fmt::format("failed to read {}",
                                                                                          platform::display(path))));
            if (count == 0 || !reading.take(buffer.first(count)))
                return {};
        }
    }

private:
    // Names the manifest rules let through hold plain names between the "/".
    std::filesystem::path local(std::string_view name) const
    {
        auto relative = path_from_utf8(name);
        relative.make_preferred();
        return m_folder / relative;
    }

    static Result<HttpBody> read_whole(const std::filesystem::path& path, std::uint64_t limit)
    {
        const auto shown = platform::display(path);
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_read_regular(path),
                                                      fmt::format("failed to open {}", shown)));
        HttpBody body;
        std::vector<std::byte> buffer(64 << 10);
        for (;;) {
            QUORL_ASSIGN_OR_RETURN(auto count,
                                   add_context(file.read(buffer), fmt::format("failed to read {}", shown)));
            if (count == 0)
                return body;
            // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of
            // 100, a file of 100 bytes is kept whole and the next read ends it; one of 101 bytes
            // keeps 100 and is marked truncated. Truncation is no error: the caller has to check
            // the flag.
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(count, limit - body.bytes.size()));
            body.bytes.insert(body.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(room));
            if (room < count) {
                body.truncated = true;
                return body;
            }
        }
    }

    std::filesystem::path m_folder;
};

} // namespace

ObjectReading::ObjectReading(std::uint64_t largest_object, std::uint64_t largest_file,
                             std::optional<platform::File> output)
    : m_largest_object(largest_object)
    , m_output(std::move(output))
{
    // The callback captures `this`, which is why the object must stay where it was built.
    auto decoder = ObjectStreamDecoder::create(
        [this](std::span<const std::byte> bytes) -> Result<void> {
            m_decoded_hasher.update(bytes);
            if (m_output)
                return m_output->write_all(bytes);
            return {};
        },
        largest_file);
    // A constructor has no result to return, so a failed creation is kept as the decode error and
    // comes out in finish. From here on, no decode error means there is a decoder.
    if (decoder)
        m_decoder.emplace(std::move(*decoder));
    else
        m_decode_error = std::move(decoder).error();
}

bool ObjectReading::take(std::span<const std::byte> bytes)
{
    // Compared by subtraction because a sum could overflow; m_size never passes the limit, so the
    // difference cannot wrap. With a limit of 100 and 90 bytes taken, 10 more fit and 11 are
    // refused. A refused chunk is left out whole, from the count and the hash alike.
    if (bytes.size() > m_largest_object - m_size) {
        m_larger = true;
        return false;
    }
    m_size += bytes.size();
    m_hasher.update(bytes);
    // A decode error stops only the decoding. The bytes are still counted and hashed and the
    // answer stays true, so that the object's own size and digest are complete even when it does
    // not decode.
    if (m_decoder && !m_decode_error)
        if (auto fed = m_decoder->feed(bytes); !fed)
            m_decode_error = std::move(fed).error();
    return true;
}

bool ObjectReading::expect(std::uint64_t declared_length)
{
    if (declared_length > m_largest_object) {
        m_larger = true;
        m_declared_size = declared_length;
    }
    return !m_larger;
}

std::span<std::byte> ObjectReading::buffer()
{
    if (m_decoder)
        return m_decoder->input_buffer();
    // Without a decoder the object must still be read for its size and digest, so the reader needs
    // some buffer to fill.
    m_fallback_buffer.resize(copy_buffer_size);
    return m_fallback_buffer;
}

ObjectReading::Findings ObjectReading::finish()
{
    Findings findings;
    findings.size = m_size;
    findings.larger = m_larger;
    findings.declared_size = m_declared_size;
    // Only a part of the object was taken, so its digests would describe a prefix; they stay
    // empty.
    if (m_larger)
        return findings;
    findings.hash = m_hasher.finalize_hex();
    // Dereferencing m_decoder relies on the constructor having set either it or the error.
    if (!m_decode_error) {
        if (auto outcome = m_decoder->finish(); !outcome)
            m_decode_error = std::move(outcome).error();
        else {
            findings.decodes_larger = outcome->exceeded_limit;
            findings.decoded_size = outcome->decoded_size;
        }
    }
    // Closing can be what reveals a failed write; such a failure is reported as a decode error
    // too.
    if (m_output && !m_decode_error)
        if (auto closed = m_output->close(); !closed)
            m_decode_error = std::move(closed).error();
    // Moved out, so finish is to be called once. After a decode error the decoded hash covers only
    // the bytes that came out before it.
    findings.decode_error = std::move(m_decode_error);
    findings.decoded_hash = m_decoded_hasher.finalize_hex();
    return findings;
}

FileReading::FileReading(std::uint64_t largest, platform::File output)
    : m_largest(largest)
    , m_output(std::move(output))
    , m_buffer(copy_buffer_size)
{
}

bool FileReading::expect(std::uint64_t declared_length)
{
    if (declared_length > m_largest) {
        m_larger = true;
        m_declared_size = declared_length;
    }
    return !m_larger;
}

bool FileReading::take(std::span<const std::byte> bytes)
{
    // Once a write has failed the copy has a gap, so nothing more is accepted.
    if (m_write_error)
        return false;
    if (bytes.size() > m_largest - m_size) {
        m_larger = true;
        return false;
    }
    // Counted before the write, so the size found includes a chunk whose write then failed.
    m_size += bytes.size();
    m_hasher.update(bytes);
    if (auto written = m_output->write_all(bytes); !written) {
        m_write_error = std::move(written).error();
        return false;
    }
    return true;
}

FileReading::Findings FileReading::finish()
{
    if (!m_write_error)
        if (auto closed = m_output->close(); !closed)
            m_write_error = std::move(closed).error();
    // The values follow the order of the fields in Findings. The hash is empty for a file that
    // passed its limit, since the rest was never hashed.
    return { m_size, m_larger, m_declared_size, m_larger ? std::string() : m_hasher.finalize_hex(),
             std::move(m_write_error) };
}

std::shared_ptr<ReleaseSource> folder_source(std::filesystem::path folder)
{
    return std::make_shared<FolderSource>(std::move(folder));
}

// m_objects_base copies the member, not the parameter, which has been moved from by then; this
// needs m_index_base declared before it.
SiteSource::SiteSource(std::shared_ptr<HttpClient> client, std::string index_base)
    : m_client(std::move(client))
    , m_index_base(std::move(index_base))
    , m_objects_base(m_index_base)
{
}

// Changes m_objects_base without a lock, so it has to be done before other threads read manifests
// or objects.
void SiteSource::use_index_base_urls(std::string_view index_base_url, const std::vector<std::string>& mirrors)
{
    // The mirrors are normalized for the comparison but m_index_base is not, so it has to be given
    // in normalized form to match.
    if (std::ranges::find(mirrors, m_index_base, normalize_base_url) != mirrors.end())
        return;
    auto objects_base = normalize_base_url(index_base_url);
    // A result of "/" names no site, so the base set by the constructor stays.
    if (objects_base != "/")
        m_objects_base = std::move(objects_base);
}

Result<HttpBody> SiteSource::read_index_file(std::string_view name, std::uint64_t limit) const
{
    return m_client->get(join_url(m_index_base, name), limit);
}

Result<std::optional<HttpBody>> SiteSource::read_index_file_if_present(std::string_view name,
                                                                      std::uint64_t limit) const
{
    return m_client->get_if_present(join_url(m_index_base, name), limit);
}

// Manifests and objects follow m_objects_base, while index files stay with the site's own base.
Result<HttpBody> SiteSource::read_manifest(std::string_view name, std::uint64_t limit) const
{
    return m_client->get(join_url(m_objects_base, name), limit);
}

Result<void> SiteSource::stream_object(std::string_view name, Reading& reading) const
{
    ReadingHttpSink sink(reading);
    auto streamed = m_client->get_stream(join_url(m_objects_base, name), sink);
    // Refused for its size: a finding, not a failure to read.
    if (!streamed && reading.larger())
        return {};
    return streamed;
}

} // namespace quorl
