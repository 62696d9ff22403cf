#include <algorithm>
#include <cassert>
#include <deque>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/hash.hpp"
#include "format/index.hpp"
#include "format/manifest_paths.hpp"
#include "format/object_codec.hpp"
#include "publisher/steps.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"

namespace quorl {

namespace {

struct SourceFile {
    std::filesystem::path path;
    ManifestEntry entry; // path and size now; the rest once settled
    std::int64_t mtime_ns = 0;
    bool settled = false;
};

struct SourceHashed {
    std::size_t file = 0;
    Result<std::string> hash;
};

// Where an object came from: compressed (or already in the store), taken from
// a previous release, or compressed because every previous release's object
// failed its check (missing, damaged, or not what the encoder makes).
enum class ObjectOrigin { compressed, previous, previous_rejected };

struct ObjectStored {
    std::string name;
    std::size_t source_file = 0;
    Result<EncodedObject> object;
    ObjectOrigin origin = ObjectOrigin::compressed;
    // Written by this publisher's encoder, or proved to be what it writes:
    // recorded so that a later release may take it without compressing.
    bool made_by_our_encoder = false;
    // Taken from a previous release only after compressing the file again.
    bool proved_by_compressing = false;
};

// A previous release's line for an object, for a job to take it with.
struct PreviousObject {
    std::filesystem::path path;
    ManifestEntry line;
    bool vouched = false;
};

using Completion = std::variant<SourceHashed, ObjectStored>;

// An object already in the store is described as it is; otherwise it is
// taken from the first previous release, in the order given, that holds it
// intact, or the source is compressed into it.
ObjectStored store_object(std::string name, std::size_t source_file, const std::filesystem::path& source,
                          const std::filesystem::path& object, const ManifestEntry& entry,
                          const std::vector<PreviousObject>& previous)
{
    ObjectStored stored { std::move(name), source_file, EncodedObject {} };
    if (auto existing = platform::file_metadata(object)) {
        if (auto hash = hash_file(object))
            stored.object = EncodedObject { existing->size, std::move(*hash) };
        else
            stored.object = std::unexpected(std::move(hash).error());
        return stored;
    }
    std::optional<EncodedObject> encoded;
    stored.made_by_our_encoder = true;
    for (const auto& candidate : previous) {
        if (auto taken = take_previous_object(candidate.path, candidate.line, candidate.vouched, source, entry.hash,
                                              entry.size, object, encoded)) {
            stored.object = std::move(*taken);
            stored.origin = ObjectOrigin::previous;
            stored.proved_by_compressing = !candidate.vouched;
            return stored;
        }
        stored.origin = ObjectOrigin::previous_rejected;
    }
    stored.object = encode_object_file(source, object);
    return stored;
}

// The consumer side of the pipeline: decides which content needs an object,
// fills in entries, and writes rows in file order as they become ready.
class ObjectPublisher {
public:
    ObjectPublisher(Runtime& runtime, std::filesystem::path publish_root, std::vector<SourceFile> files,
                    VersionerCache& cache, const ProgressCallback& progress,
                    std::vector<const PreviousRelease*> previous)
        : m_runtime(runtime)
        , m_publish_root(std::move(publish_root))
        , m_files(std::move(files))
        , m_cache(cache)
        , m_progress(progress)
        , m_previous(std::move(previous))
        , m_completions(std::make_shared<CompletionQueue<Completion>>())
    {
        // Largest first, so that the last jobs to finish are small ones and no
        // worker idles while another still compresses a big file.
        m_schedule.resize(m_files.size());
        std::iota(m_schedule.begin(), m_schedule.end(), std::size_t { 0 });
        std::ranges::stable_sort(m_schedule, std::ranges::greater {},
                                 [&](std::size_t file) { return m_files[file].entry.size; });
    }

    Result<std::vector<SourceFile>> run()
    {
        // Every file needs this thread twice (to learn its hash, to take its
        // object).
        const std::size_t limit = max_jobs_in_flight(m_runtime);
        while (m_next_row < m_files.size()) {
            while (m_in_flight < limit && submit_next()) { }
            assert(m_in_flight > 0 && "unsettled files but no job in flight");
            Completion completion = m_completions->pop();
            --m_in_flight;
            if (auto* hashed = std::get_if<SourceHashed>(&completion))
                QUORL_TRY(on_source_hashed(*hashed));
            else
                QUORL_TRY(on_object_stored(std::get<ObjectStored>(completion)));
            QUORL_TRY(write_ready_rows());
        }
        return std::move(m_files);
    }

    std::uint64_t objects_reused() const { return m_objects_reused; }
    std::uint64_t previous_objects_rejected() const { return m_previous_objects_rejected; }
    std::uint64_t objects_proved_by_compressing() const { return m_objects_proved_by_compressing; }

private:
    bool submit_next()
    {
        // An object job goes first: its source was just read and is still warm.
        if (!m_object_jobs.empty()) {
            auto [name, file] = std::move(m_object_jobs.front());
            m_object_jobs.pop_front();
            std::vector<PreviousObject> previous;
            for (const PreviousRelease* release : m_previous)
                if (const ManifestEntry* line = release->find(name))
                    previous.push_back({ release->root() / line->object, *line, release->vouched_for(*line) });
            m_runtime.submit([completions = m_completions, name, file, source = m_files[file].path,
                              object = m_publish_root / name, entry = m_files[file].entry,
                              previous = std::move(previous)] {
                completions->push(store_object(name, file, source, object, entry, previous));
            });
        } else if (m_next_scheduled < m_schedule.size()) {
            std::size_t file = m_schedule[m_next_scheduled++];
            m_runtime.submit([completions = m_completions, file, source = m_files[file].path] {
                completions->push(SourceHashed { file, hash_file(source) });
            });
        } else {
            return false;
        }
        ++m_in_flight;
        return true;
    }

    Result<void> on_source_hashed(SourceHashed& hashed)
    {
        if (!hashed.hash)
            return std::unexpected(std::move(hashed.hash).error());
        SourceFile& file = m_files[hashed.file];
        file.entry.hash = std::move(*hashed.hash);
        file.entry.object = object_name_for_hash(file.entry.hash);

        if (auto known = m_objects.find(file.entry.object); known != m_objects.end()) {
            settle(file, known->second);
            return {};
        }
        // Equal contents share one object, compressed once: later files with
        // this content wait for the first one's job.
        auto [waiting, first] = m_waiting.try_emplace(file.entry.object);
        waiting->second.push_back(hashed.file);
        if (first)
            m_object_jobs.emplace_back(file.entry.object, hashed.file);
        return {};
    }

    Result<void> on_object_stored(ObjectStored& stored)
    {
        if (!stored.object)
            return std::unexpected(std::move(stored.object).error().context(
                fmt::format("failed to compress {}", platform::display(m_files[stored.source_file].path))));
        if (stored.origin == ObjectOrigin::previous)
            ++m_objects_reused;
        if (stored.proved_by_compressing)
            ++m_objects_proved_by_compressing;
        else if (stored.origin == ObjectOrigin::previous_rejected)
            ++m_previous_objects_rejected;
        const EncodedObject& object = m_objects.emplace(stored.name, std::move(*stored.object)).first->second;
        if (stored.made_by_our_encoder)
            m_to_record.insert(stored.name);
        for (std::size_t file : m_waiting[stored.name])
            settle(m_files[file], object);
        m_waiting.erase(stored.name);
        return {};
    }

    static void settle(SourceFile& file, const EncodedObject& object)
    {
        file.entry.object_size = object.size;
        file.entry.object_hash = object.hash;
        file.settled = true;
    }

    Result<void> write_ready_rows()
    {
        while (m_next_row < m_files.size() && m_files[m_next_row].settled) {
            const SourceFile& file = m_files[m_next_row++];
            QUORL_TRY(m_cache.upsert(file.entry, file.mtime_ns));
            // In file order, as the rows above, so that the database's bytes
            // do not depend on which worker finished first.
            if (m_to_record.erase(file.entry.object))
                QUORL_TRY(m_cache.record_object(file.entry, m_encoder));
            report(m_progress, { status::publishing_files, file.entry.path, m_next_row, m_files.size() });
        }
        return {};
    }

    Runtime& m_runtime;
    std::filesystem::path m_publish_root;
    std::vector<SourceFile> m_files;
    VersionerCache& m_cache;
    const ProgressCallback& m_progress;
    std::vector<const PreviousRelease*> m_previous;
    std::shared_ptr<CompletionQueue<Completion>> m_completions;

    std::vector<std::size_t> m_schedule;
    std::size_t m_next_scheduled = 0;
    std::size_t m_in_flight = 0;
    std::size_t m_next_row = 0;
    std::deque<std::pair<std::string, std::size_t>> m_object_jobs;
    std::unordered_map<std::string, std::vector<std::size_t>> m_waiting;
    std::unordered_map<std::string, EncodedObject> m_objects;
    std::unordered_set<std::string> m_to_record;
    std::uint64_t m_objects_reused = 0;
    std::uint64_t m_previous_objects_rejected = 0;
    std::uint64_t m_objects_proved_by_compressing = 0;
    const std::string m_encoder = object_encoder_identity();
};

} // namespace

Result<PublishedFiles> publish_objects(Runtime& runtime, const std::filesystem::path& client_root,
                                       const std::filesystem::path& publish_root,
                                       const std::vector<std::filesystem::path>& files, VersionerCache& cache,
                                       const ProgressCallback& progress,
                                       const std::vector<const PreviousRelease*>& previous)
{
    PublishedFiles published;
    std::vector<SourceFile> sources;
    sources.reserve(files.size());
    for (const auto& path : files) {
        QUORL_ASSIGN_OR_RETURN(auto manifest_path, normalize_relative_path(client_root, path));
        QUORL_ASSIGN_OR_RETURN(auto metadata, add_context(platform::file_metadata(path),
                                                          fmt::format("failed to stat source {}",
                                                                      platform::display(path))));
        published.source_bytes += metadata.size;
        sources.push_back({
            .path = path,
            .entry = { .path = std::move(manifest_path), .size = metadata.size },
            .mtime_ns = metadata.modified_ns,
        });
    }

    report(progress, { status::publishing_files, std::nullopt, 0, sources.size() });
    ObjectPublisher publisher(runtime, publish_root, std::move(sources), cache, progress, previous);
    QUORL_ASSIGN_OR_RETURN(auto settled, publisher.run());
    published.objects_reused = publisher.objects_reused();
    published.previous_objects_rejected = publisher.previous_objects_rejected();
    published.objects_proved_by_compressing = publisher.objects_proved_by_compressing();
    for (auto& file : settled) {
        published.object_bytes += file.entry.object_size;
        published.entries.push_back(std::move(file.entry));
    }
    return published;
}

} // namespace quorl
