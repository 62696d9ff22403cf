#include "quorl/release_verifier.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "format/index.hpp"
#include "format/manifest.hpp"
#include "format/patch_list.hpp"
#include "format/signature.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "updater/release_patch_check.hpp"
#include "updater/release_reading.hpp"
#include "updater/release_trust.hpp"

namespace quorl {

namespace {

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

// A folder of the verification's own for the files of the patch checks,
// removed with everything in it when the verification ends.
class ScratchFolder {
public:
    static Result<ScratchFolder> create(const std::filesystem::path& parent)
    {
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            auto candidate = parent / fmt::format("quorl-verify-{:08x}{:08x}", random(), random());
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                return ScratchFolder(std::move(candidate));
            if (error)
                return std::unexpected(Error(error.message())
                                           .context(fmt::format("failed to create a folder in {}",
                                                                platform::display(parent))));
        }
        return std::unexpected(make_error("failed to create a folder in {}", platform::display(parent)));
    }
    ScratchFolder(ScratchFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder()
    {
        if (!m_path.empty())
            (void)platform::remove_tree(m_path);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    explicit ScratchFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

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

    // The patch list the signed index pins, read no further than its pin,
    // and every one of its patches applied to its base. `client`: the client
    // manifest's entries, when a signature vouches for them.
    void check_patches(const PatchListRef& pin, bool signed_index, const std::vector<ManifestEntry>* client,
                       const std::filesystem::path& scratch_parent)
    {
        auto list = read_patch_list(pin, signed_index);
        if (!list)
            return;
        if (client) {
            std::map<std::string_view, const ManifestEntry*> by_path;
            for (const auto& entry : *client)
                by_path.emplace(entry.path, &entry);
            for (const auto& line : *list) {
                const auto subject = fmt::format("patch {} ({})", line.patch, line.path);
                auto entry = by_path.find(line.path);
                if (entry == by_path.end())
                    problem(fmt::format("{}: the client manifest has no such file", subject));
                else if (entry->second->hash != line.to_hash || entry->second->size != line.to_size)
                    problem(fmt::format("{}: gives {} bytes of BLAKE3 {}, the client manifest says {} bytes of {}",
                                        subject, line.to_size, line.to_hash, entry->second->size,
                                        entry->second->hash));
            }
        }
        auto scratch = ScratchFolder::create(scratch_parent);
        if (!scratch) {
            // This machine's failure, not the release's.
            m_report.unverifiable.push_back(
                fmt::format("patch list {}: no patch is applied: {}", pin.list, scratch.error().chain()));
            return;
        }
        auto completions = std::make_shared<CompletionQueue<std::pair<std::size_t, PatchCheck>>>();
        std::vector<PatchCheck> checks(list->size());
        const std::size_t limit = std::max<std::size_t>(m_runtime.worker_threads(), 1);
        std::size_t next = 0;
        std::size_t in_flight = 0;
        while (next < list->size() || in_flight > 0) {
            for (; next < list->size() && in_flight < limit; ++next, ++in_flight)
                m_runtime.submit([source = m_source, completions, index = next, line = (*list)[next],
                                  folder = scratch->path()] {
                    completions->push({ index, check_patch(*source, line, folder, index) });
                });
            auto [index, check] = completions->pop();
            --in_flight;
            checks[index] = std::move(check);
        }
        for (auto& check : checks) {
            ++m_report.patches;
            m_report.patch_bytes += check.bytes;
            if (check.problem)
                problem(std::move(*check.problem));
            if (check.unverifiable)
                m_report.unverifiable.push_back(std::move(*check.unverifiable));
        }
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

    // The list's lines, once its problems are noted; none when nothing signed
    // vouches for it, when it breaks its pin, or when it cannot be read.
    std::optional<std::vector<PatchEntry>> read_patch_list(const PatchListRef& pin, bool signed_index)
    {
        const auto subject = fmt::format("patch list {}", pin.list);
        if (!signed_index) {
            problem(fmt::format("{}: no patch is read, since nothing signed vouches for it", subject));
            return std::nullopt;
        }
        if (pin.size > max_unsigned_manifest_bytes) {
            problem(fmt::format("{}: the signed index says {} bytes, more than a list may have ({})", subject, pin.size,
                                max_unsigned_manifest_bytes));
            return std::nullopt;
        }
        // One byte past its pin tells that it is longer; no more is read.
        auto body = m_source->read_manifest(pin.list, pin.size + 1);
        if (!body) {
            problem(fmt::format("{}: {}", subject, body.error().chain()));
            return std::nullopt;
        }
        const auto& bytes = body->bytes;
        if (body->truncated) {
            problem(fmt::format("{}: more than {} bytes, the signed index says {}", subject, pin.size + 1, pin.size));
            return std::nullopt;
        }
        if (bytes.size() != pin.size) {
            problem(fmt::format("{}: size {}, the signed index says {}", subject, bytes.size(), pin.size));
            return std::nullopt;
        }
        Blake3Hasher hasher;
        hasher.update(bytes);
        if (auto digest = hasher.finalize_hex(); digest != pin.hash) {
            problem(fmt::format("{}: BLAKE3 {}, the signed index says {}", subject, digest, pin.hash));
            return std::nullopt;
        }
        auto lines = parse_patch_list(as_text(bytes));
        if (!lines) {
            problem(fmt::format("{}: {}", subject, lines.error().chain()));
            return std::nullopt;
        }
        return std::move(*lines);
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
        source = folder_source(verification.folder);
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
    // As a launcher that has never run would: from the built-in key.
    auto trust = starting_position(std::nullopt, to_hex(key));
    const DocumentFetch fetch = [&](std::string_view name,
                                    std::uint64_t limit) -> Result<std::optional<std::vector<std::byte>>> {
        auto body = source->read_index_file_if_present(name, limit);
        if (!body)
            return std::unexpected(std::move(body).error().context(std::string(name)));
        if (!*body)
            return std::nullopt;
        QUORL_ASSIGN_OR_RETURN(auto bytes, add_context(whole(std::move(**body), limit), std::string(name)));
        return bytes;
    };
    bool signed_index = false;
    auto verified = [&]() -> Result<void> {
        QUORL_ASSIGN_OR_RETURN(auto signatures, fetch_index_signatures(fetch));
        QUORL_TRY(take_newer_statements(trust, fetch));
        return check_index_signatures(*index_bytes, signatures, trust);
    }();
    if (verified)
        signed_index = true;
    else
        verifier.problem(verified.error().chain());

    auto index = parse_main_index(*index_bytes);
    // What a launcher would refuse beside the signature; the product and
    // channel are the release's own, since the verifier was built for none.
    if (index && signed_index) {
        const IndexExpectations expected { .product = index->product.value_or(""),
                                           .channel = index->channel.value_or(""),
                                           .now = utc_now() };
        if (auto claims = check_index_claims(*index, trust, expected); !claims)
            verifier.problem(claims.error().chain());
    }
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
        site->use_index_base_urls(index->base_url, index->mirrors);

    const bool accept_unpinned = verification.accept_unpinned_manifests;
    auto system = verifier.read_manifest(selected_manifest(*index, false), accept_unpinned, signed_index);
    auto client = verifier.read_manifest(selected_manifest(*index, true), accept_unpinned, signed_index);
    const auto files = client.entries.size();
    // Entries nothing vouches for could name any object with any size, and
    // a server that sends without end would be read without end.
    const std::vector<ManifestEntry> none;
    verifier.check_objects(group_by_object(client.vouched_for ? client.entries : none,
                                           system.vouched_for ? system.entries : none));
    if (index->patches)
        verifier.check_patches(*index->patches, signed_index, client.vouched_for ? &client.entries : nullptr,
                               verification.scratch_folder.empty() ? std::filesystem::temp_directory_path()
                                                                   : verification.scratch_folder);
    auto report = verifier.take_report();
    report.files = files;
    return report;
}

} // namespace quorl
