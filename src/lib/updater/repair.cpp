#include "updater/repair.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "core/checked_sum.hpp"
#include "core/hash.hpp"
#include "core/url.hpp"
#include "format/manifest_paths.hpp"
#include "format/object_codec.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

std::string object_size_mismatch(const ManifestEntry& entry, std::uint64_t received)
{
    return fmt::format("downloaded object size mismatch for {}: got {}, expected {}", entry.path, received,
                       entry.object_size);
}

// Writes the object as it arrives, counting and hashing in the same pass. The
// file is created only once the server has answered with a good status, and
// never holds more than the object's size: nothing past it can be right, and a
// server that keeps sending must not fill the player's disk.
//
// A sink made with `kept` > 0 continues the `kept` bytes an earlier attempt
// left in the file: it asked for the rest, and takes a partial answer only if
// it is exactly the rest; a whole body instead starts the file again. Only
// the server's answer can show that the kept bytes are of no use: a transfer
// that fails before it answers leaves them as they were.
class DownloadSink final : public HttpSink {
public:
    DownloadSink(std::filesystem::path path, const ManifestEntry& entry, std::uint64_t kept,
                 std::atomic<std::uint64_t>& meter)
        : m_path(std::move(path))
        , m_entry(entry)
        , m_received(kept)
        , m_meter(meter)
    {
    }

    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
        m_answered_whole = true;
        // Refused before a byte of the body is written or a file created. "got"
        // counts the bytes received, none; the declared length goes beneath.
        if (declared_length && *declared_length > m_entry.object_size)
            return std::unexpected(Error(object_size_mismatch(m_entry, 0),
                                         make_error("the response declares {} bytes", *declared_length)));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::create_write(m_path), fmt::format("failed to create {}", platform::display(m_path))));
        m_meter -= m_received;
        m_received = 0;
        m_file.emplace(std::move(file));
        return {};
    }

    Result<void> begin_partial(std::optional<std::uint64_t> declared_length,
                               std::optional<ContentRange> range) override
    {
        const std::uint64_t kept = m_received;
        const bool the_rest = kept > 0 && range && range->first == kept && range->last + 1 == m_entry.object_size
            && range->complete_length.value_or(m_entry.object_size) == m_entry.object_size
            && declared_length.value_or(m_entry.object_size - kept) == m_entry.object_size - kept;
        if (!the_rest) {
            m_kept_refused = true;
            return std::unexpected(make_error("the server did not answer with bytes {}-{} of {}", kept,
                                              m_entry.object_size - 1, m_entry.object));
        }
        // The digest covers the whole object: the kept part is read back. A
        // kept part that cannot be is no better than one the server refused.
        auto continued = continue_kept_file(kept);
        if (!continued)
            m_kept_refused = true;
        return continued;
    }

    void error_status(long status) override
    {
        if (status == 416) // no such range: the kept part cannot be the start of the object served now
            m_kept_refused = true;
    }

    // The chunk that crosses the object's size ends the transfer unwritten;
    // "got" counts it, as received.
    Result<void> write(std::span<const std::byte> chunk) override
    {
        const bool too_many = chunk.size() > m_entry.object_size - m_received;
        if (too_many) {
            m_overrun = true;
            return std::unexpected(Error(object_size_mismatch(m_entry, m_received + chunk.size())));
        }
        m_hasher.update(chunk);
        QUORL_TRY(m_file->write_all(chunk));
        m_received += chunk.size();
        m_meter += chunk.size();
        return {};
    }

    // The size check's words, with what the connection did beneath them.
    Error cut_short(Error transport) override
    {
        if (m_received == m_entry.object_size)
            return transport;
        return Error(object_size_mismatch(m_entry, m_received), std::move(transport));
    }

    Result<void> close() { return m_file ? m_file->close() : Result<void> {}; }
    // Whether the server's answer showed that the kept bytes cannot be
    // continued: a range it has not (416), or a partial answer other than
    // the rest. The object is then best fetched whole at once.
    bool kept_refused() const { return m_kept_refused; }
    // Whether what the file holds can be continued by a later attempt: the
    // start of the object, as far as the connection brought it, and nothing
    // any check has refused. Kept bytes that no answer replaced stay so.
    bool resumable() const
    {
        const bool holds_start = m_file.has_value() || (!m_answered_whole && !m_kept_refused);
        return holds_start && !m_overrun && m_received > 0 && m_received < m_entry.object_size;
    }
    // Drops the file and what it counted.
    void discard()
    {
        m_file.reset();
        (void)platform::remove_file(m_path);
        m_meter -= m_received;
        m_received = 0;
    }
    std::uint64_t received() const { return m_received; }
    std::string digest() const { return m_hasher.finalize_hex(); }

private:
    Result<void> continue_kept_file(std::uint64_t kept)
    {
        QUORL_ASSIGN_OR_RETURN(auto kept_file, add_context(platform::File::open_read(m_path), fmt::format("failed to open {}", platform::display(m_path))));
        QUORL_ASSIGN_OR_RETURN(auto hashed, hash_into(m_hasher, kept_file));
        if (hashed != kept)
            return std::unexpected(make_error("{} changed while it was resumed", platform::display(m_path)));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_append(m_path), fmt::format("failed to open {}", platform::display(m_path))));
        m_file.emplace(std::move(file));
        return {};
    }

    std::filesystem::path m_path;
    const ManifestEntry& m_entry;
    std::optional<platform::File> m_file;
    Blake3Hasher m_hasher;
    // The bytes of the object in the file, kept ones included.
    std::uint64_t m_received = 0;
    std::atomic<std::uint64_t>& m_meter;
    bool m_overrun = false;
    // The server answered with the whole body (whether it was taken or not).
    bool m_answered_whole = false;
    bool m_kept_refused = false;
};

// The bytes an earlier attempt of this run left to continue; 0 when there is
// nothing to continue (no file, or one that cannot be the start of the object).
std::uint64_t kept_download_size(const std::filesystem::path& path, const ManifestEntry& entry)
{
    auto metadata = platform::file_metadata(path);
    if (!metadata || metadata->size >= entry.object_size)
        return 0;
    return metadata->size;
}

Result<void> create_folders(const std::filesystem::path& folder)
{
    return add_context(platform::create_folders(folder), fmt::format("failed to create {}", platform::display(folder)));
}

struct DecodeJob {
    std::filesystem::path download_path;
    std::filesystem::path decoded_path;
    std::string entry_path;
    std::string expected_hash;
    std::filesystem::path destination;
    std::uint64_t expected_size = 0;
};

Result<void> decode_and_install(const DecodeJob& job)
{
    QUORL_ASSIGN_OR_RETURN(auto outcome, decode_object_file(job.download_path, job.decoded_path, job.expected_size));
    // A decoder that would write more than the file's size can never produce
    // the right digest either; the digest message is the one that applies.
    if (outcome.exceeded_limit)
        return std::unexpected(make_error("decoded file hash mismatch for {}", job.entry_path));

    QUORL_ASSIGN_OR_RETURN(auto digest, hash_file(job.decoded_path));
    if (digest != job.expected_hash)
        return std::unexpected(make_error("decoded file hash mismatch for {}", job.entry_path));
    QUORL_ASSIGN_OR_RETURN(auto decoded, platform::file_metadata(job.decoded_path));
    if (decoded.size != job.expected_size)
        return std::unexpected(make_error("decoded file size mismatch for {}", job.entry_path));
    platform::fault_point(platform::fault_step::after_decode);

    if (job.destination.has_parent_path())
        QUORL_TRY(create_folders(job.destination.parent_path()));
    platform::fault_point(platform::fault_step::before_rename);
    QUORL_TRY(replace_file_atomic(job.decoded_path, job.destination));
    platform::fault_point(platform::fault_step::after_rename);

    // Only a leftover if this fails; the next launcher start clears it.
    (void)platform::remove_file(job.download_path);
    return {};
}

// How often the progress of long transfers is told between finished files.
constexpr auto progress_interval = std::chrono::milliseconds(250);

struct RepairOutcome {
    ManifestEntry entry;
    Result<std::uint64_t> received;
};

} // namespace

bool KeptDownloads::keep(const std::string& hash, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    forget(hash);
    if (bytes > m_allowance - m_total)
        return false;
    m_bytes[hash] = bytes;
    m_total += bytes;
    return true;
}

void KeptDownloads::take_over(const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    forget(hash);
}

void KeptDownloads::forget(const std::string& hash)
{
    if (auto found = m_bytes.find(hash); found != m_bytes.end()) {
        m_total -= found->second;
        m_bytes.erase(found);
    }
}

Result<void> replace_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    return add_context(platform::move_replace(source, destination),
                       fmt::format("failed to atomically replace {} with {}", platform::display(destination),
                                   platform::display(source)));
}

Result<std::uint64_t> repair_one(HttpClient& client, const std::filesystem::path& game_root,
                                 const std::string& objects_base_url, const ManifestEntry& entry,
                                 const std::atomic<bool>* cancel, std::atomic<std::uint64_t>* meter,
                                 KeptDownloads* kept)
{
    if (kept)
        kept->take_over(entry.hash);
    std::atomic<std::uint64_t> own_meter { 0 };
    auto& bytes = meter ? *meter : own_meter;
    auto temporary = game_root / names::temporary_folder;
    QUORL_TRY(create_folders(temporary));
    auto download_path = temporary / (entry.hash + ".zst.download");
    auto decoded_path = temporary / (entry.hash + ".decoded");
    const auto url = join_url(objects_base_url, entry.object);

    // A transfer an earlier attempt lost part-way goes on from where it
    // stopped. An answer that is neither the rest nor the whole object is
    // not taken, and the object is fetched again from its start. A range
    // request that fails before the server answers (no connection, a stall,
    // a 5xx) says nothing against the kept bytes: they wait for the next
    // attempt, which a flaky link needs them for.
    std::optional<DownloadSink> sink;
    Result<void> transfer;
    if (const auto kept = kept_download_size(download_path, entry); kept > 0) {
        sink.emplace(download_path, entry, kept, bytes);
        transfer = client.get_stream(url, *sink, cancel, kept);
        if (!transfer && sink->kept_refused()) {
            sink->discard();
            sink.reset();
        }
    }
    if (!sink) {
        sink.emplace(download_path, entry, 0, bytes);
        transfer = client.get_stream(url, *sink, cancel);
    }
    if (!transfer) {
        if (!sink->resumable() || (kept && !kept->keep(entry.hash, sink->received())))
            sink->discard();
        return std::unexpected(std::move(transfer).error());
    }
    QUORL_TRY(sink->close());

    // An object that fails its checks is never continued: the next attempt
    // starts it again.
    if (sink->received() != entry.object_size) {
        auto received = sink->received();
        sink->discard();
        return std::unexpected(Error(object_size_mismatch(entry, received)));
    }
    if (sink->digest() != entry.object_hash) {
        sink->discard();
        return std::unexpected(make_error("downloaded object hash mismatch for {}", entry.path));
    }
    platform::fault_point(platform::fault_step::after_download);

    auto installed = [&]() -> Result<void> {
        QUORL_ASSIGN_OR_RETURN(auto destination, destination_path(game_root, entry.path));
        return decode_and_install({ download_path, decoded_path, entry.path, entry.hash, destination, entry.size });
    }();
    if (!installed) {
        // A whole object is never continued: the next attempt fetches it
        // again, and neither file is worth its room until then.
        sink->discard();
        (void)platform::remove_file(decoded_path);
        return std::unexpected(std::move(installed).error());
    }
    return sink->received();
}

Result<std::uint64_t> repair_until_clean(Runtime& runtime, std::shared_ptr<HttpClient> client,
                                         const std::filesystem::path& game_root, const std::string& objects_base_url,
                                         std::vector<ManifestEntry> mismatches, const ProgressCallback& progress,
                                         std::size_t concurrency, std::uint8_t max_attempts,
                                         std::uint64_t kept_allowance)
{
    const std::uint64_t total = mismatches.size();
    // For the progress alone: a sum past 64 bits stays at the most it can
    // count instead of wrapping to a small one.
    std::uint64_t bytes_total = 0;
    for (const auto& entry : mismatches)
        bytes_total = checked_add(bytes_total, entry.object_size).value_or(std::numeric_limits<std::uint64_t>::max());
    // Object bytes in the temporary folder, counted by the transfers as they
    // write; read here for the progress between two finished files.
    auto bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto kept = std::make_shared<KeptDownloads>(kept_allowance);
    std::optional<std::string> last_repaired;
    const std::size_t limit = std::max<std::size_t>(concurrency, 1);
    std::map<std::string, std::uint8_t> attempts;
    std::uint64_t downloaded = 0;
    std::uint64_t repaired = 0;

    // Repairs still in flight when the run gives up are told to stop.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    struct CancelOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnExit() { flag->store(true); }
    } cancel_on_exit { cancel };
    auto completions = std::make_shared<CompletionQueue<RepairOutcome>>();

    std::deque<ManifestEntry> pending(std::make_move_iterator(mismatches.begin()),
                                      std::make_move_iterator(mismatches.end()));
    while (!pending.empty()) {
        std::vector<ManifestEntry> retry;
        // Entries with equal content share their temporary file names, so
        // two of them never run at once; the later one waits its turn.
        std::multiset<std::string> hashes_in_flight;
        std::size_t in_flight = 0;

        auto start_eligible = [&] {
            for (auto it = pending.begin(); it != pending.end() && in_flight < limit;) {
                if (hashes_in_flight.contains(it->hash)) {
                    ++it;
                    continue;
                }
                hashes_in_flight.insert(it->hash);
                ++in_flight;
                runtime.submit([client, completions, cancel, bytes_done, kept, game_root, objects_base_url,
                                entry = *it] {
                    auto received = repair_one(*client, game_root, objects_base_url, entry, cancel.get(),
                                               bytes_done.get(), kept.get());
                    completions->push({ entry, std::move(received) });
                });
                it = pending.erase(it);
            }
        };

        start_eligible();
        while (in_flight > 0) {
            auto next = completions->pop_for(progress_interval);
            if (!next) {
                report(progress, { status::repairing_files, last_repaired, repaired, total, *bytes_done, bytes_total });
                continue;
            }
            RepairOutcome outcome = std::move(*next);
            --in_flight;
            hashes_in_flight.erase(hashes_in_flight.find(outcome.entry.hash));
            if (outcome.received) {
                downloaded += *outcome.received;
                ++repaired;
                last_repaired = outcome.entry.path;
                report(progress, { status::repairing_files, last_repaired, repaired, total, *bytes_done, bytes_total });
            } else {
                std::uint8_t failures = ++attempts[outcome.entry.path];
                if (failures >= max_attempts) {
                    // The others stop, and are waited for, so that nothing
                    // writes into the temporary folder once the run has ended.
                    cancel->store(true);
                    for (; in_flight > 0; --in_flight)
                        (void)completions->pop();
                    return std::unexpected(std::move(outcome.received).error().context(
                        fmt::format("failed to repair {}", outcome.entry.path)));
                }
                retry.push_back(std::move(outcome.entry));
            }
            start_eligible();
        }
        pending.assign(std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
    }
    return downloaded;
}

} // namespace quorl
