#include "updater/download_in_memory.hpp"

#include <cassert>
#include <utility>

#include "core/hash.hpp"
#include "format/object_codec.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// Holds the body as it arrives, never more than the target's size: nothing
// past it can be right. Only copies on the transfer thread, which drives
// every transfer of the run; the digest is taken once the body is whole, on
// the repair's own thread.
class MemorySink final : public HttpSink {
public:
    MemorySink(const DownloadTarget& target, TransferMeter& meter)
        : m_target(target)
        , m_meter(meter)
    {
    }
    ~MemorySink() override { discard(); }
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;

    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
        if (declared_length && *declared_length > m_target.size)
            return std::unexpected(Error(download_size_mismatch(m_target, 0),
                                         make_error("the response declares {} bytes", *declared_length)));
        m_bytes.reserve(static_cast<std::size_t>(m_target.size));
        return {};
    }

    // The chunk that crosses the target's size ends the transfer untaken;
    // "got" counts it, as received.
    Result<void> write(std::span<const std::byte> chunk) override
    {
        m_meter.received += chunk.size();
        if (chunk.size() > m_target.size - m_bytes.size())
            return std::unexpected(Error(download_size_mismatch(m_target, m_bytes.size() + chunk.size())));
        m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
        m_meter.done += chunk.size();
        return {};
    }

    Error cut_short(Error transport) override
    {
        if (m_bytes.size() == m_target.size)
            return transport;
        return Error(download_size_mismatch(m_target, m_bytes.size()), std::move(transport));
    }

    std::span<const std::byte> bytes() const { return m_bytes; }

    // The bytes, which from now on count in the meter as the caller's.
    std::vector<std::byte> take() { return std::exchange(m_bytes, {}); }

    // Drops the bytes and what they counted.
    void discard()
    {
        m_meter.done -= m_bytes.size();
        m_bytes = {};
    }

private:
    const DownloadTarget& m_target;
    TransferMeter& m_meter;
    std::vector<std::byte> m_bytes;
};

} // namespace

Result<std::vector<std::byte>> fetch_in_memory(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                               const std::atomic<bool>* cancel, TransferMeter& meter)
{
    assert(target.size <= in_memory_object_limit);
    return sources.first_success(
        target.name, cancel, [&](const std::string&, const std::string& url) -> Result<std::vector<std::byte>> {
            MemorySink sink(target, meter);
            QUORL_TRY(client.get_stream(url, sink, cancel));
            if (sink.bytes().size() != target.size)
                return std::unexpected(Error(download_size_mismatch(target, sink.bytes().size())));
            if (hash_bytes(sink.bytes()) != target.hash)
                return std::unexpected(
                    make_error("downloaded {} hash mismatch for {}", target.kind, target.entry_path));
            return sink.take();
        });
}

Result<DecodedFile> decode_into_file(std::span<const std::byte> object, const std::filesystem::path& output,
                                     std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto file, add_context(platform::File::create_write(output),
                                                  fmt::format("failed to create {}", platform::display(output))));
    Blake3Hasher hasher;
    auto write = [&](std::span<const std::byte> decoded) -> Result<void> {
        hasher.update(decoded);
        if (auto written = file.write_all(decoded); !written)
            return add_context(std::move(written), fmt::format("failed to write {}", platform::display(output)));
        return {};
    };
    QUORL_ASSIGN_OR_RETURN(auto decoder, ObjectStreamDecoder::create(write, limit));
    QUORL_TRY(decoder.feed(object));
    QUORL_ASSIGN_OR_RETURN(auto outcome, decoder.finish());
    if (outcome.exceeded_limit)
        return DecodedFile { .size = outcome.decoded_size, .hash = {}, .exceeded_limit = true };
    QUORL_TRY(add_context(file.close(), fmt::format("failed to write {}", platform::display(output))));
    return DecodedFile { .size = outcome.decoded_size, .hash = hasher.finalize_hex(), .exceeded_limit = false };
}

} // namespace quorl
