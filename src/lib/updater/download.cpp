#include "updater/download.hpp"

#include <optional>

#include "core/hash.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// Writes the file as it arrives, counting and hashing in the same pass. The
// file is created only once the server has answered with a good status, and
// never holds more than the target's size: nothing past it can be right, and
// a server that keeps sending must not fill the player's disk.
//
// A sink made with `kept` > 0 continues the `kept` bytes an earlier attempt
// left in the file: it asked for the rest, and takes a partial answer only if
// it is exactly the rest; a whole body instead starts the file again. Only
// the server's answer can show that the kept bytes are of no use: a transfer
// that fails before it answers leaves them as they were.
class DownloadSink final : public HttpSink {
public:
    DownloadSink(const DownloadTarget& target, std::uint64_t kept, TransferMeter& meter)
        : m_target(target)
        , m_received(kept)
        , m_meter(meter)
    {
    }

    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
        m_answered_whole = true;
        // Refused before a byte of the body is written or a file created. "got"
        // counts the bytes received, none; the declared length goes beneath.
        if (declared_length && *declared_length > m_target.size)
            return std::unexpected(Error(download_size_mismatch(m_target, 0),
                                         make_error("the response declares {} bytes", *declared_length)));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::create_write(m_target.file),
                                                      fmt::format("failed to create {}", platform::display(m_target.file))));
        m_meter.done -= m_received;
        m_received = 0;
        m_hasher = Blake3Hasher();
        m_file.emplace(std::move(file));
        return {};
    }

    Result<void> begin_partial(std::optional<std::uint64_t> declared_length,
                               std::optional<ContentRange> range) override
    {
        const std::uint64_t kept = m_received;
        const std::uint64_t size = m_target.size;
        const bool the_rest = kept > 0 && range && range->first == kept && range->last + 1 == size
            && range->complete_length.value_or(size) == size && declared_length.value_or(size - kept) == size - kept;
        if (!the_rest) {
            m_kept_refused = true;
            return std::unexpected(make_error("the server did not answer with bytes {}-{} of {}", kept, size - 1,
                                              m_target.name));
        }
        auto continued = continue_kept_file(kept);
        if (!continued)
            m_kept_refused = true;
        return continued;
    }

    // The digest covers the whole file: the kept part is read back before
    // the transfer asks for the rest, not once it answers, since the
    // answer comes on the thread that drives every transfer of the run. A
    // kept part that cannot be read is no better than one the server
    // refused.
    Result<void> read_kept()
    {
        const auto& path = m_target.file;
        auto hashed = [&]() -> Result<std::uint64_t> {
            QUORL_ASSIGN_OR_RETURN(auto kept_file, add_context(platform::File::open_read(path),
                                                               fmt::format("failed to open {}", platform::display(path))));
            return hash_into(m_hasher, kept_file);
        }();
        if (!hashed || *hashed != m_received) {
            m_kept_refused = true;
            return std::unexpected(hashed ? make_error("{} changed while it was resumed", platform::display(path))
                                          : std::move(hashed).error());
        }
        return {};
    }

    void error_status(long status) override
    {
        if (status == 416) // no such range: the kept part cannot be the start of the file served now
            m_kept_refused = true;
    }

    // The chunk that crosses the target's size ends the transfer unwritten;
    // "got" counts it, as received.
    Result<void> write(std::span<const std::byte> chunk) override
    {
        m_meter.received += chunk.size();
        if (chunk.size() > m_target.size - m_received) {
            m_overrun = true;
            return std::unexpected(Error(download_size_mismatch(m_target, m_received + chunk.size())));
        }
        m_hasher.update(chunk);
        QUORL_TRY(m_file->write_all(chunk));
        m_received += chunk.size();
        m_meter.done += chunk.size();
        return {};
    }

    // The size check's words, with what the connection did beneath them.
    Error cut_short(Error transport) override
    {
        if (m_received == m_target.size)
            return transport;
        return Error(download_size_mismatch(m_target, m_received), std::move(transport));
    }

    Result<void> close() { return m_file ? m_file->close() : Result<void> {}; }
    // Whether the server's answer showed that the kept bytes cannot be
    // continued: a range it has not (416), or a partial answer other than
    // the rest. The file is then best fetched whole at once.
    bool kept_refused() const { return m_kept_refused; }
    // The server answered with the whole body, which started the file again.
    bool answered_whole() const { return m_answered_whole; }
    // Whether what the file holds can be continued by a later attempt: the
    // start of the file, as far as the connection brought it, and nothing
    // any check has refused. Kept bytes that no answer replaced stay so.
    bool resumable() const
    {
        const bool holds_start = m_file.has_value() || (!m_answered_whole && !m_kept_refused);
        return holds_start && !m_overrun && m_received > 0 && m_received < m_target.size;
    }
    // Drops the file and what it counted.
    void discard()
    {
        m_file.reset();
        (void)platform::remove_file(m_target.file);
        m_meter.done -= m_received;
        m_received = 0;
    }
    std::uint64_t received() const { return m_received; }
    std::string digest() const { return m_hasher.finalize_hex(); }

private:
    Result<void> continue_kept_file(std::uint64_t kept)
    {
        const auto& path = m_target.file;
        auto metadata = platform::file_metadata(path);
        if (!metadata || metadata->size != kept)
            return std::unexpected(make_error("{} changed while it was resumed", platform::display(path)));
        QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::open_append(path),
                                                      fmt::format("failed to open {}", platform::display(path))));
        m_file.emplace(std::move(file));
        return {};
    }

    const DownloadTarget& m_target;
    std::optional<platform::File> m_file;
    Blake3Hasher m_hasher;
    // The bytes of the target in the file, kept ones included.
    std::uint64_t m_received = 0;
    TransferMeter& m_meter;
    bool m_overrun = false;
    // The server answered with the whole body (whether it was taken or not).
    bool m_answered_whole = false;
    bool m_kept_refused = false;
};

// The bytes an earlier attempt of this run left to continue; 0 when there is
// nothing to continue (no file, or one that cannot be the start of the target).
std::uint64_t kept_download_size(const DownloadTarget& target)
{
    auto metadata = platform::file_metadata(target.file);
    if (!metadata || metadata->size >= target.size)
        return 0;
    return metadata->size;
}

// What one place's transfer did with the file, beside its result.
struct PlaceTransfer {
    Result<std::uint64_t> result;
    // It went on from bytes kept before it, and the file they made failed
    // its digest.
    bool joined_file_refused = false;
};

// One transfer from the place `place`, whose file is at `url`. `partial_from`
// is the place whose bytes the kept partial holds (none: more than one, or
// not known); it is updated when the transfer leaves a partial.
PlaceTransfer fetch_from(HttpClient& client, const std::string& place, const std::string& url,
                         const DownloadTarget& target, const std::atomic<bool>* cancel, TransferMeter& meter,
                         KeptDownloads* kept, std::optional<std::string>& partial_from)
{
    if (kept)
        kept->take_over(target.kept_key);

    // A transfer an earlier attempt lost part-way goes on from where it
    // stopped. An answer that is neither the rest nor the whole file is not
    // taken, and the file is fetched again from its start. A range request
    // that fails before the server answers (no connection, a stall, a 5xx)
    // says nothing against the kept bytes: they wait for the next attempt,
    // which a flaky link needs them for.
    std::optional<DownloadSink> sink;
    Result<void> transfer;
    bool continued = false;
    if (const auto kept_bytes = kept_download_size(target); kept_bytes > 0) {
        sink.emplace(target, kept_bytes, meter);
        continued = true;
        transfer = sink->read_kept();
        if (transfer)
            transfer = client.get_stream(url, *sink, cancel, kept_bytes);
        if (!transfer && sink->kept_refused()) {
            sink->discard();
            sink.reset();
            continued = false;
        }
    }
    if (!sink) {
        sink.emplace(target, 0, meter);
        transfer = client.get_stream(url, *sink, cancel);
    }
    // The file holds kept bytes and this place's after them; a whole
    // answer started it again.
    const bool joined = continued && !sink->answered_whole();
    if (!transfer) {
        const bool of_this_place_alone = !joined || partial_from == place;
        partial_from = of_this_place_alone ? std::optional(place) : std::nullopt;
        if (!sink->resumable() || (kept && !kept->keep(target.kept_key, sink->received(), partial_from)))
            sink->discard();
        return { std::unexpected(std::move(transfer).error()) };
    }
    if (auto closed = sink->close(); !closed)
        return { std::unexpected(std::move(closed).error()) };

    // A file that fails its checks is never continued: the next attempt
    // starts it again.
    if (sink->received() != target.size) {
        auto received = sink->received();
        sink->discard();
        return { std::unexpected(Error(download_size_mismatch(target, received))) };
    }
    if (sink->digest() != target.hash) {
        sink->discard();
        return { std::unexpected(make_error("downloaded {} hash mismatch for {}", target.kind, target.entry_path)),
                 joined };
    }
    return { sink->received() };
}

} // namespace

bool KeptDownloads::keep(const std::string& key, std::uint64_t bytes, std::optional<std::string> from)
{
    std::lock_guard lock(m_mutex);
    forget(key);
    if (bytes > m_allowance - m_total)
        return false;
    m_partials[key] = Partial { bytes, std::move(from) };
    m_total += bytes;
    return true;
}

std::optional<std::string> KeptDownloads::place_of(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    auto found = m_partials.find(key);
    return found == m_partials.end() ? std::nullopt : found->second.from;
}

void KeptDownloads::take_over(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    forget(key);
}

void KeptDownloads::forget(const std::string& key)
{
    if (auto found = m_partials.find(key); found != m_partials.end()) {
        m_total -= found->second.bytes;
        m_partials.erase(found);
    }
}

std::string download_size_mismatch(const DownloadTarget& target, std::uint64_t received)
{
    return fmt::format("downloaded {} size mismatch for {}: got {}, expected {}", target.kind, target.entry_path,
                       received, target.size);
}


Result<std::uint64_t> fetch_verified(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                     const std::atomic<bool>* cancel, TransferMeter& meter, KeptDownloads* kept)
{
    // The places serve the same bytes, so a partial one of them left is
    // continued from the next.
    auto partial_from = kept ? kept->place_of(target.kept_key) : std::nullopt;
    return sources.first_success(target.name, cancel, [&](const std::string& place, const std::string& url) {
        const auto kept_from = partial_from;
        auto fetched = fetch_from(client, place, url, target, cancel, meter, kept, partial_from);
        if (!fetched.joined_file_refused || kept_from == place)
            return std::move(fetched.result);
        // The refused file is gone: this asks for the whole of it.
        auto whole = fetch_from(client, place, url, target, cancel, meter, kept, partial_from);
        if (whole.result && kept_from)
            sources.failed(*kept_from);
        return std::move(whole.result);
    });
}

void discard_download(const DownloadTarget& target, TransferMeter& meter, KeptDownloads* kept)
{
    if (kept)
        kept->take_over(target.kept_key);
    auto metadata = platform::file_metadata(target.file);
    if (!metadata)
        return;
    if (platform::remove_file(target.file))
        meter.done -= metadata->size;
}

} // namespace quorl
