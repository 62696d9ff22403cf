#include "quorl/release_verifier.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "format/index.hpp"
#include "format/manifest.hpp"
#include "format/manifest_paths.hpp"
#include "format/object_codec.hpp"
#include "format/signature.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "updater/http_client.hpp"

namespace quorl {

namespace {

std::string_view as_text(std::span<const std::byte> bytes)
{
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}

// One object as it streams past: counted, hashed and decoded in the same
// pass, through fixed buffers. Reading stops once the object is larger than
// any entry says it is, and decoding once it is larger than any entry's file.
// Not movable: the decoder writes into the hasher beside it.
class ObjectReading {
public:
    ObjectReading(std::uint64_t largest_object, std::uint64_t largest_file)
        : m_largest_object(largest_object)
    {
        auto decoder = ObjectStreamDecoder::create(
            [this](std::span<const std::byte> bytes) -> Result<void> {
                m_decoded_hasher.update(bytes);
                return {};
            },
            largest_file);
        if (decoder)
            m_decoder.emplace(std::move(*decoder));
        else
            m_decode_error = std::move(decoder).error();
    }
    ObjectReading(const ObjectReading&) = delete;
    ObjectReading& operator=(const ObjectReading&) = delete;

    // false: the object passed the largest size; read no further.
    bool take(std::span<const std::byte> bytes)
    {
        if (bytes.size() > m_largest_object - m_size) {
            m_larger = true;
            return false;
        }
        m_size += bytes.size();
        m_hasher.update(bytes);
        if (m_decoder && !m_decode_error)
            if (auto fed = m_decoder->feed(bytes); !fed)
                m_decode_error = std::move(fed).error();
        return true;
    }

    // A declared length past the largest size is refused before any byte.
    bool expect(std::uint64_t declared_length)
    {
        if (declared_length > m_largest_object) {
            m_larger = true;
            m_declared_size = declared_length;
        }
        return !m_larger;
    }

    bool larger() const { return m_larger; }

    // A buffer of the decoder's preferred size, for a reader to fill.
    std::span<std::byte> buffer()
    {
        if (m_decoder)
            return m_decoder->input_buffer();
        m_fallback_buffer.resize(128 << 10);
        return m_fallback_buffer;
    }

    struct Findings {
        std::uint64_t size = 0;
        bool larger = false;
        // The size the larger object has, when it was known before reading.
        std::optional<std::uint64_t> declared_size;
        std::string hash;
        std::optional<Error> decode_error;
        bool decodes_larger = false;
        std::uint64_t decoded_size = 0;
        std::string decoded_hash;
    };

    // The object has ended: what it was.
    Findings finish()
    {
        Findings findings;
        findings.size = m_size;
        findings.larger = m_larger;
        findings.declared_size = m_declared_size;
        if (m_larger)
            return findings;
        findings.hash = m_hasher.finalize_hex();
        if (!m_decode_error) {
            if (auto outcome = m_decoder->finish(); !outcome)
                m_decode_error = std::move(outcome).error();
            else {
                findings.decodes_larger = outcome->exceeded_limit;
                findings.decoded_size = outcome->decoded_size;
            }
        }
        findings.decode_error = std::move(m_decode_error);
        findings.decoded_hash = m_decoded_hasher.finalize_hex();
        return findings;
    }

private:
    std::uint64_t m_largest_object = 0;
    std::uint64_t m_size = 0;
    bool m_larger = false;
    std::optional<std::uint64_t> m_declared_size;
    Blake3Hasher m_hasher;
    Blake3Hasher m_decoded_hasher;
    std::optional<ObjectStreamDecoder> m_decoder;
    std::optional<Error> m_decode_error;
    std::vector<std::byte> m_fallback_buffer;
};

class ObjectHttpSink final : public HttpSink {
public:
    explicit ObjectHttpSink(ObjectReading& reading)
        : m_reading(reading)
    {
    }
    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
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
    ObjectReading& m_reading;
};

// Where the release is read from. Documents are read whole, up to a limit;
// objects are streamed. Any thread may call either at once. From a folder,
// only regular files are read: a FIFO or device there is an error, never
// waited on.
class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    // A name below the base "files.txt" is read from.
    virtual Result<HttpBody> read_index_file(std::string_view name, std::uint64_t limit) const = 0;
    // A manifest named by the index.
    virtual Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const = 0;
    // Error: the object could not be read to its end (other than by being larger).
    virtual Result<void> stream_object(std::string_view name, ObjectReading& reading) const = 0;
};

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

    Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const override
    {
        // The index names it; a bad signature leaves that name unvouched for.
        QUORL_TRY(validate_manifest_path(name, true));
        return read_whole(local(name), limit);
    }

    Result<void> stream_object(std::string_view name, ObjectReading& reading) const override
    {
        const auto path = local(name);
        QUORL_ASSIGN_OR_RETURN(auto kind, platform::entry_kind(path));
        if (!kind)
            return std::unexpected(Error("missing"));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_read_regular(path),
                                                      fmt::format("failed to open {}", platform::display(path))));
        QUORL_ASSIGN_OR_RETURN(auto metadata, add_context(platform::file_metadata(path),
                                                          fmt::format("failed to read {}", platform::display(path))));
        if (!reading.expect(metadata.size))
            return {};
        const auto buffer = reading.buffer();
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

class SiteSource final : public ReleaseSource {
public:
    SiteSource(std::shared_ptr<HttpClient> client, std::string index_base)
        : m_client(std::move(client))
        , m_index_base(std::move(index_base))
        , m_objects_base(m_index_base)
    {
    }

    // As the launcher does: a blank base_url in the index keeps the site's.
    void use_index_base_url(std::string_view index_base_url)
    {
        auto objects_base = normalize_base_url(index_base_url);
        if (objects_base != "/")
            m_objects_base = std::move(objects_base);
    }

    Result<HttpBody> read_index_file(std::string_view name, std::uint64_t limit) const override
    {
        return m_client->get(join_url(m_index_base, name), limit);
    }

    Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const override
    {
        return m_client->get(join_url(m_objects_base, name), limit);
    }

    Result<void> stream_object(std::string_view name, ObjectReading& reading) const override
    {
        ObjectHttpSink sink(reading);
        auto streamed = m_client->get_stream(join_url(m_objects_base, name), sink);
        // Refused for its size: a finding, not a failure to read.
        if (!streamed && reading.larger())
            return {};
        return streamed;
    }

private:
    std::shared_ptr<HttpClient> m_client;
    std::string m_index_base;
    std::string m_objects_base;
};

Result<std::vector<std::byte>> whole(Result<HttpBody> body, std::uint64_t limit)
{
    if (!body)
        return std::unexpected(std::move(body).error());
    if (body->truncated)
        return std::unexpected(make_error("larger than {} bytes", limit));
    return std::move(body->bytes);
}

std::string listed(const std::vector<std::string>& paths)
{
    constexpr std::size_t shown = 3;
    std::string text;
    for (std::size_t i = 0; i < std::min(shown, paths.size()); ++i)
        text += (i ? ", " : "") + paths[i];
    if (paths.size() > shown)
        text += fmt::format(" and {} more", paths.size() - shown);
    return text;
}

// The entries that name one object, and the most any of them allows.
struct ObjectGroup {
    std::string name;
    std::vector<ManifestEntry> entries;
    std::uint64_t largest_object = 0;
    std::uint64_t largest_file = 0;
};

struct ObjectOutcome {
    std::size_t group = 0;
    Result<ObjectReading::Findings> findings;
};

// What one entry finds wrong with its object; empty: nothing. The object's
// own bytes come first: an object that is not the signed one says nothing
// about how the file would decode.
std::optional<std::string> complaint(const ObjectGroup& group, const ManifestEntry& entry,
                                     const ObjectReading::Findings& found)
{
    if (found.larger && found.declared_size)
        return fmt::format("size {}, the manifest says {}", *found.declared_size, entry.object_size);
    if (found.larger)
        return fmt::format("more than {} bytes, the manifest says {}", group.largest_object, entry.object_size);
    if (found.size != entry.object_size)
        return fmt::format("size {}, the manifest says {}", found.size, entry.object_size);
    if (found.hash != entry.object_hash)
        return fmt::format("BLAKE3 {}, the manifest says {}", found.hash, entry.object_hash);
    if (found.decode_error)
        return fmt::format("does not decode: {}", found.decode_error->chain());
    if (found.decodes_larger)
        return fmt::format("decodes to more than {} bytes, the manifest says {}", group.largest_file, entry.size);
    if (found.decoded_size != entry.size)
        return fmt::format("decodes to {} bytes, the manifest says {}", found.decoded_size, entry.size);
    if (found.decoded_hash != entry.hash)
        return fmt::format("decodes to BLAKE3 {}, the manifest says {}", found.decoded_hash, entry.hash);
    return std::nullopt;
}

class Verifier {
public:
    Verifier(Runtime& runtime, std::shared_ptr<const ReleaseSource> source)
        : m_runtime(runtime)
        , m_source(std::move(source))
    {
    }

    void problem(std::string text) { m_report.problems.push_back(std::move(text)); }
    ReleaseReport take_report() { return std::move(m_report); }

    struct ManifestReading {
        // The entries that could be read.
        std::vector<ManifestEntry> entries;
        // The signed index pins the manifest (or leaves it unpinned, where
        // that is accepted) and the bytes are the pinned ones: only then may
        // its entries say which objects to read, and how much of each.
        bool vouched_for = false;
    };

    // The manifest's entries, after its problems are noted. `signed_index`:
    // the index that gives the pins passed its signature check.
    ManifestReading read_manifest(const ManifestPromise& promise, bool accept_unpinned, bool signed_index)
    {
        const auto subject = fmt::format("manifest {}", promise.path);
        const bool pinned = promise.size && promise.hash;
        if (!pinned && !accept_unpinned)
            problem(fmt::format("{}: the signed index does not give its size and hash", subject));
        ManifestReading reading;
        reading.vouched_for = signed_index && (pinned || accept_unpinned);
        auto refuse_objects = [&] {
            if (!reading.entries.empty())
                problem(fmt::format("{}: no object is read for its entries, since nothing signed vouches for them",
                                    subject));
            reading.vouched_for = false;
            return std::move(reading);
        };
        // One byte past its pin tells that it is longer; no more is read.
        const std::uint64_t limit = promise.size && *promise.size < max_unsigned_manifest_bytes
            ? *promise.size + 1
            : max_unsigned_manifest_bytes;
        auto body = m_source->read_manifest(promise.path, limit);
        if (!body) {
            problem(fmt::format("{}: {}", subject, body.error().chain()));
            return refuse_objects();
        }
        if (body->truncated) {
            if (promise.size && limit == *promise.size + 1)
                problem(fmt::format("{}: more than {} bytes, the signed index says {}", subject, limit, *promise.size));
            else
                problem(fmt::format("{}: larger than {} bytes", subject, limit));
            return refuse_objects();
        }
        const auto& bytes = body->bytes;
        // Of another size it has another digest too: one line says it.
        if (promise.size && bytes.size() != *promise.size) {
            problem(fmt::format("{}: size {}, the signed index says {}", subject, bytes.size(), *promise.size));
            reading.vouched_for = false;
        } else if (promise.hash) {
            Blake3Hasher hasher;
            hasher.update(bytes);
            if (auto digest = hasher.finalize_hex(); digest != *promise.hash) {
                problem(fmt::format("{}: BLAKE3 {}, the signed index says {}", subject, digest, *promise.hash));
                reading.vouched_for = false;
            }
        }
        const auto text = as_text(bytes);
        if (auto entries = parse_jsonl_manifest(text, m_runtime))
            reading.entries = std::move(*entries);
        else
            reading.entries = read_each_line(text, subject);
        return reading.vouched_for ? std::move(reading) : refuse_objects();
    }

    // The reader stops at the first bad line; given one line at a time it
    // finds them all, with the same verdict for each as in the whole text.
    std::vector<ManifestEntry> read_each_line(std::string_view text, const std::string& subject)
    {
        std::vector<ManifestEntry> entries;
        std::size_t number = 0;
        while (!text.empty()) {
            ++number;
            const auto end = text.find('\n');
            const auto line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (trim_blanks(line).empty())
                continue;
            auto read = parse_jsonl_manifest(line);
            if (read) {
                std::ranges::move(*read, std::back_inserter(entries));
                continue;
            }
            // The reader numbered the line it was given 1; the number is the
            // last word of its message.
            const auto& message = read.error().message();
            auto renumbered = fmt::format("{}{}", message.substr(0, message.rfind(' ') + 1), number);
            const Error* cause = read.error().cause();
            problem(fmt::format("{}: {}",
                                subject, (cause ? Error(std::move(renumbered), *cause) : Error(renumbered)).chain()));
        }
        if (auto distinct = validate_manifest_entries(entries); !distinct)
            problem(fmt::format("{}: {}", subject, distinct.error().chain()));
        return entries;
    }

    // Each distinct object read once on the workers, one per worker at a
    // time; the findings are judged here, in the order of the groups.
    void check_objects(const std::vector<ObjectGroup>& groups)
    {
        auto completions = std::make_shared<CompletionQueue<ObjectOutcome>>();
        std::vector<std::optional<Result<ObjectReading::Findings>>> findings(groups.size());
        const std::size_t limit = std::max<std::size_t>(m_runtime.worker_threads(), 1);
        std::size_t next = 0;
        std::size_t in_flight = 0;
        while (next < groups.size() || in_flight > 0) {
            for (; next < groups.size() && in_flight < limit; ++next, ++in_flight) {
                const auto& group = groups[next];
                m_runtime.submit([source = m_source, completions, index = next, name = group.name,
                                  largest_object = group.largest_object, largest_file = group.largest_file] {
                    ObjectReading reading(largest_object, largest_file);
                    auto streamed = source->stream_object(name, reading);
                    if (!streamed)
                        completions->push({ index, std::unexpected(std::move(streamed).error()) });
                    else
                        completions->push({ index, reading.finish() });
                });
            }
            auto outcome = completions->pop();
            --in_flight;
            findings[outcome.group] = std::move(outcome.findings);
        }
        for (std::size_t i = 0; i < groups.size(); ++i)
            judge(groups[i], *findings[i]);
    }

private:
    void judge(const ObjectGroup& group, const Result<ObjectReading::Findings>& found)
    {
        ++m_report.objects;
        if (!found) {
            std::vector<std::string> paths;
            for (const auto& entry : group.entries)
                paths.push_back(entry.path);
            problem(fmt::format("object {} ({}): {}", group.name, listed(paths), found.error().chain()));
            return;
        }
        m_report.object_bytes += found->size;
        // Entries with the same complaint share its line.
        std::vector<std::pair<std::string, std::vector<std::string>>> complaints;
        for (const auto& entry : group.entries) {
            auto text = complaint(group, entry, *found);
            if (!text)
                continue;
            auto same = std::ranges::find(complaints, *text, [](const auto& pair) { return pair.first; });
            if (same == complaints.end())
                complaints.emplace_back(std::move(*text), std::vector<std::string> { entry.path });
            else
                same->second.push_back(entry.path);
        }
        for (const auto& [text, paths] : complaints)
            problem(fmt::format("object {} ({}): {}", group.name, listed(paths), text));
    }

    Runtime& m_runtime;
    std::shared_ptr<const ReleaseSource> m_source;
    ReleaseReport m_report;
};

// Client entries first, then the system manifest's that the client's lack;
// an entry listed in both is one entry.
std::vector<ObjectGroup> group_by_object(const std::vector<ManifestEntry>& client,
                                         const std::vector<ManifestEntry>& system)
{
    std::vector<ObjectGroup> groups;
    std::map<std::string, std::size_t, std::less<>> by_name;
    for (const auto* entries : { &client, &system }) {
        for (const auto& entry : *entries) {
            auto [found, added] = by_name.try_emplace(entry.object, groups.size());
            if (added)
                groups.emplace_back().name = entry.object;
            auto& group = groups[found->second];
            if (std::ranges::find(group.entries, entry) != group.entries.end())
                continue;
            group.entries.push_back(entry);
            group.largest_object = std::max(group.largest_object, entry.object_size);
            group.largest_file = std::max(group.largest_file, entry.size);
        }
    }
    return groups;
}

} // namespace

Result<ReleaseReport> verify_release(Runtime& runtime, const ReleaseVerification& verification)
{
    QUORL_ASSIGN_OR_RETURN(auto key, verifying_key(verification.public_key_hex));
    std::shared_ptr<ReleaseSource> source;
    std::shared_ptr<SiteSource> site;
    if (!verification.folder.empty()) {
        source = std::make_shared<FolderSource>(verification.folder);
    } else {
        QUORL_ASSIGN_OR_RETURN(auto client, HttpClient::create({
                                                .connect_timeout = verification.connect_timeout,
                                                .stall_timeout = verification.stall_timeout,
                                                .extra_ca_file = verification.extra_ca_file,
                                                .allow_plain_http = is_plain_http(verification.base_url),
                                            }));
        site = std::make_shared<SiteSource>(std::move(client), normalize_base_url(verification.base_url));
        source = site;
    }
    Verifier verifier(runtime, source);

    auto index_bytes = whole(source->read_index_file(names::index_file, max_index_bytes), max_index_bytes);
    if (!index_bytes) {
        verifier.problem(fmt::format("{}: {}", names::index_file, index_bytes.error().chain()));
        return verifier.take_report();
    }
    auto signature = whole(source->read_index_file(names::index_signature_file, max_signature_bytes),
                           max_signature_bytes);
    bool signed_index = false;
    if (!signature)
        verifier.problem(fmt::format("{}: {}", names::index_signature_file, signature.error().chain()));
    else if (auto verified = verify_signature(*index_bytes, as_text(*signature), key); !verified)
        verifier.problem(verified.error().chain());
    else
        signed_index = true;

    auto index = parse_main_index(*index_bytes);
    if (index) {
        if (auto accepted = accept_main_index(*index); !accepted)
            index = std::unexpected(std::move(accepted).error());
    }
    // Without an index that can be read, nothing names the rest.
    if (!index) {
        verifier.problem(fmt::format("{}: {}", names::index_file, index.error().chain()));
        return verifier.take_report();
    }
    // An index nobody signed does not send the verifier to other hosts: the
    // rest is then read from the site it was given.
    if (site && signed_index)
        site->use_index_base_url(index->base_url);

    const bool accept_unpinned = verification.accept_unpinned_manifests;
    auto system = verifier.read_manifest(selected_manifest(*index, false), accept_unpinned, signed_index);
    auto client = verifier.read_manifest(selected_manifest(*index, true), accept_unpinned, signed_index);
    const auto files = client.entries.size();
    // Entries nothing vouches for could name any object with any size, and
    // a server that sends without end would be read without end.
    const std::vector<ManifestEntry> none;
    verifier.check_objects(group_by_object(client.vouched_for ? client.entries : none,
                                           system.vouched_for ? system.entries : none));
    auto report = verifier.take_report();
    report.files = files;
    return report;
}

} // namespace quorl
