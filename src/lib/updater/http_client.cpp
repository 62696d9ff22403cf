/*
 * Performs HTTP GETs through libcurl with one easy handle per request, while connections, DNS
 * answers and TLS sessions are pooled in a share handle that belongs to the client. create() sets
 * up that share and the CA text once; afterwards requests only read them. get_stream() points
 * curl's callbacks at a Transfer on its own stack, and the Transfer's failure field carries
 * status, sink and stall errors past curl's result code. get() is get_stream() with a sink that
 * gathers the body in memory.
 */
#include "updater/http_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "quorl/platform.hpp"

// Declared without a bound, so the length has to come from the second symbol.
extern "C" const unsigned char quorl_builtin_ca_bundle[];
extern "C" const std::size_t quorl_builtin_ca_bundle_size;

namespace quorl {

// curl keeps a raw pointer to this object for the lock callbacks, so its address must not change
// while the share exists. Holding it in a unique_ptr ensures that.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl's enum value, so a thread using the DNS
    // cache does not hold up one using the connections.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Requests hand this text to curl without a copy, so it must not change once create() has
    // returned.
    std::string ca_bundle;
    HttpOptions options;

    ~Shared()
    {
        // The destructor's body runs before the members are destroyed, so the mutexes still exist
        // when curl takes its locks during the cleanup.
        if (share)
            curl_share_cleanup(share);
    }
};

namespace {

// The access kind is ignored: shared and exclusive requests both take the whole mutex, which
// unlock_shared can then release without knowing which it was.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user)
{
    static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// What one transfer writes into, whatever the caller wants done with the body.
struct Transfer {
    CURL* handle = nullptr;
    std::string url;
    HttpSink* sink = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::seconds stall_timeout { 0 };
    // The count on_progress saw last; a different one means that data came.
    curl_off_t received = 0;
    // Set at construction, so connecting and waiting for the first byte count towards
    // stall_timeout too.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    // Set just before the sink's begin(), so that runs at most once. Still false after the
    // transfer when no body byte came.
    bool begun = false;
    std::optional<Error> failure; // the status or the sink's error, which curl cannot carry
};

// Only 400 to 599 is an error. Status 0, meaning no response was received, passes here and is left
// to curl's result code.
std::optional<Error> status_error(CURL* handle, const std::string& url)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599)
        return make_error("HTTP status {} for {}", status, url);
    return std::nullopt;
}

// curl's second argument is always 1, so the third alone is the byte count. The status is checked
// at the first chunk, which keeps an error page's body out of the sink. CURL_WRITEFUNC_ERROR ends
// the transfer, and the reason waits in failure for get_stream.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.begun) {
        if (auto error = status_error(transfer.handle, transfer.url)) {
            transfer.failure = std::move(error);
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.begun = true;
        if (auto begun = transfer.sink->begin(); !begun) {
            transfer.failure = std::move(begun.error());
            return CURL_WRITEFUNC_ERROR;
        }
    }
    auto written = transfer.sink->write(std::as_bytes(std::span(data, size)));
    if (!written) {
        transfer.failure = std::move(written.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

// Also the stall watch. curl's own low-speed check averages over a window of
// several seconds, so a transfer that stops after a burst would hang on for
// that much longer than the time-out says; here the clock restarts at every
// byte and the transfer ends once none came for the whole time-out.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // A cancel leaves failure empty, so get_stream reports curl's own error for an aborted
    // callback.
    if (transfer.cancel && transfer.cancel->load(std::memory_order_relaxed))
        return 1;
    auto now = std::chrono::steady_clock::now();
    if (received != transfer.received) {
        transfer.received = received;
        transfer.last_byte = now;
    } else if (now - transfer.last_byte >= transfer.stall_timeout) {
        transfer.failure = Error(fmt::format("no data received for {} seconds", transfer.stall_timeout.count()))
                               .context(fmt::format("request to {} failed", transfer.url));
        return 1;
    }
    return 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(errno_error(errno).context(fmt::format("failed to open {}", platform::display(path))));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Collects a whole body, up to a limit.
class BufferSink final : public HttpSink {
public:
    BufferSink(std::uint64_t limit, std::uint64_t reserve)
        : m_limit(limit)
    {
        m_body.bytes.reserve(reserve);
    }

    Result<void> begin() override { return {}; }
    // The size never exceeds the limit, so room cannot wrap below zero. With a limit of 10 and 8
    // bytes held, a chunk of 5 adds 2 bytes, sets truncated and ends the transfer. A body of
    // exactly 10 bytes is not truncated.
    Result<void> write(std::span<const std::byte> chunk) override
    {
        std::uint64_t room = m_limit - m_body.bytes.size();
        if (chunk.size() > room) {
            m_body.bytes.insert(m_body.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(room));
            m_body.truncated = true;
            return std::unexpected(Error("body limit reached"));
        }
        m_body.bytes.insert(m_body.bytes.end(), chunk.begin(), chunk.end());
        return {};
    }
    HttpBody take() { return std::move(m_body); }
    bool truncated() const { return m_body.truncated; }

private:
    std::uint64_t m_limit;
    HttpBody m_body;
};

} // namespace

HttpClient::HttpClient(std::unique_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

// Defaulted here because unique_ptr needs the complete Shared to delete it, and the header only
// declares it.
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpOptions& options)
{
    // A static local is initialised once even when threads race here, and its result is kept: a
    // failed start fails each later create() as well.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(make_error("failed to initialise the HTTP library: {}", curl_easy_strerror(global)));

    auto shared = std::make_unique<Shared>();
    shared->options = options;
    shared->ca_bundle.assign(reinterpret_cast<const char*>(quorl_builtin_ca_bundle), quorl_builtin_ca_bundle_size);
    // An extra CA file that cannot be read fails the whole client instead of being left out
    // quietly.
    if (!options.extra_ca_file.empty()) {
        QUORL_ASSIGN_OR_RETURN(auto extra, read_text_file(options.extra_ca_file));
        // Keeps the extra file's first line from running on from the bundle's last one, should
        // that lack a line end.
        shared->ca_bundle += '\n';
        shared->ca_bundle += extra;
    }

    shared->share = curl_share_init();
    if (!shared->share)
        return std::unexpected(Error("failed to create the HTTP client"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

Result<void> HttpClient::get_stream(const std::string& url, HttpSink& sink, const std::atomic<bool>* cancel)
{
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return std::unexpected(make_error("failed to start a request for {}", url));

    const auto& options = m_shared->options;
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.url = url;
    transfer.sink = &sink;
    transfer.cancel = cancel;
    transfer.stall_timeout = options.stall_timeout;
    char detail[CURL_ERROR_SIZE] = {};

    // NOCOPY makes curl read the text in place; it belongs to m_shared and so outlasts the
    // request.
    curl_blob ca { .data = m_shared->ca_bundle.data(), .len = m_shared->ca_bundle.size(), .flags = CURL_BLOB_NOCOPY };
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, m_shared->share);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Turns off the CA directory curl may have been built with, so it adds no roots to the blob.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Both lists are needed: the second keeps a redirect from leading to another scheme, such as
    // file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for time-outs, which would be unsafe with requests on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // curl calls the progress function only with this at 0; otherwise neither cancel nor the stall
    // time-out would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);

    CURLcode code = curl_easy_perform(h);
    // Looked at before the code, which would say only that a write failed or a callback aborted.
    if (transfer.failure)
        return std::unexpected(std::move(*transfer.failure));
    // A body cut short is left to the caller's size check, whose message says
    // how many bytes came and how many were promised.
    if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) {
        std::string text = detail[0] ? detail : curl_easy_strerror(code);
        return std::unexpected(Error(text).context(fmt::format("request to {} failed", url)));
    }
    // An error response without a body never reached on_body, so its status is checked here.
    if (auto error = status_error(h, url))
        return std::unexpected(std::move(*error));
    // No chunk came, so begin() has not run yet; a sink sees it on success even for an empty body.
    if (!transfer.begun)
        QUORL_TRY(sink.begin());
    return {};
}

// Reaching the limit counts as success: the sink's own error is dropped and the body comes back
// with truncated set. The reserve is capped too, so an expected size of 250 with a limit of 100
// reserves 100 bytes.
Result<HttpBody> HttpClient::get(const std::string& url, std::uint64_t limit, std::uint64_t expected_size)
{
    BufferSink sink(limit, std::min(limit, expected_size));
    auto result = get_stream(url, sink);
    if (!result && !sink.truncated())
        return std::unexpected(std::move(result).error());
    return sink.take();
}

} // namespace quorl
