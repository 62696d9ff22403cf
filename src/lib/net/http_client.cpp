#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "core/text.hpp"
#include "net/transfer_loop.hpp"
#include "net/trusted_roots.hpp"
#include "quorl/platform.hpp"

extern "C" const unsigned char quorl_builtin_ca_bundle[];
extern "C" const std::size_t quorl_builtin_ca_bundle_size;

namespace quorl {

namespace {

// All the client's transfers together receive no more than `rate` bytes a
// second: each chunk books the time it is worth after what was booked before
// it, and its transfer waits in the write callback until that time is over.
// While it waits nothing is read, and TCP slows the sender down. (libcurl's
// own limit holds each transfer apart, and only between rounds of up to a
// hundred reads: small files and fast links pass it untouched.)
class ReceivePace {
public:
    explicit ReceivePace(std::uint64_t rate)
        : m_rate(static_cast<double>(rate))
    {
    }

    void book(std::size_t bytes, const std::atomic<bool>* cancel)
    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point until;
        {
            std::lock_guard lock(m_mutex);
            const auto worth = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(bytes) / m_rate));
            m_free = std::max(m_free, Clock::now()) + worth;
            until = m_free;
        }
        // In slices, so that a run that ends does not wait for its turn.
        constexpr auto slice = std::chrono::milliseconds(100);
        while (Clock::now() < until && !(cancel && cancel->load(std::memory_order_relaxed)))
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), slice));
    }

private:
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_free {};
    double m_rate;
};

} // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // Transfers under way, which share the floor rate.
    std::atomic<std::size_t> in_flight { 0 };
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::unique_ptr<TrustedRoots> roots;
    HttpOptions options;
    std::optional<ReceivePace> pace;
    // Holds the connections: all transfers run on it.
    std::unique_ptr<TransferLoop> loop;

    ~Shared()
    {
        // Its connections go before the sessions and names they may use.
        loop.reset();
        if (share)
            curl_share_cleanup(share);
    }
};

namespace {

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
    ReceivePace* pace = nullptr;
    std::chrono::seconds stall_timeout { 0 };
    // Bytes per second that all transfers in flight must bring together; 0: none.
    double floor_rate = 0;
    const std::atomic<std::size_t>* in_flight = nullptr;
    bool allow_plain_http = false;
    curl_off_t received = 0;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    // The floor's window: when it began, and what had come by then.
    std::chrono::steady_clock::time_point window_start = last_byte;
    curl_off_t window_received = 0;
    // The Content-Length of the response being received, as it declares it.
    std::optional<std::uint64_t> declared_length;
    // Its Content-Range, as it declares it.
    std::optional<std::string> content_range;
    // Its headers ended with their blank line.
    bool headers_ended = false;
    bool begun = false;
    // The status, the sink's error or a refused redirect, which curl cannot carry.
    std::optional<Error> failure;
};

// An error status fails the transfer; the sink is told which.
std::optional<Error> status_error(const Transfer& transfer)
{
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400 || status > 599)
        return std::nullopt;
    transfer.sink->error_status(status);
    return make_error("HTTP status {} for {}", status, transfer.url);
}

// A length too large to count is larger than anything a caller expects.
std::optional<std::uint64_t> parse_length(std::string_view text)
{
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    return value;
}

// The scheme a redirect's Location names, in lower case; empty when it names
// none, as a relative reference, which keeps the current one. Read the way
// curl reads it: a letter, then letters, digits, "+", "-" or ".", then ":".
std::string location_scheme(std::string_view location)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (location.empty() || !letter(location.front()))
        return {};
    for (std::size_t i = 1; i < location.size(); ++i) {
        char c = location[i];
        if (c == ':')
            return ascii_lowercase(location.substr(0, i));
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

// curl's protocol lists alone cannot refuse an HTTPS to HTTP hop while an
// HTTP site is allowed, since one transfer may start on HTTP and pass
// through HTTPS; so every hop is judged here, before curl follows it. The
// lists stay set as the second line of defence.
std::optional<Error> redirect_refusal(const Transfer& transfer, std::string_view location)
{
    const char* scheme = nullptr;
    curl_easy_getinfo(transfer.handle, CURLINFO_SCHEME, &scheme);
    const std::string current = ascii_lowercase(scheme ? scheme : "");
    std::string target = location_scheme(location);
    if (target.empty())
        target = current;
    if (target == "https" || (target == "http" && current == "http" && transfer.allow_plain_http))
        return std::nullopt;
    return Error(fmt::format("refused to follow a redirect from {} to {}", current, target))
        .context(fmt::format("request to {} failed", transfer.url));
}

// Sees every response's headers, those of the redirects too, before curl
// acts on them.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size);
    if (line.starts_with("HTTP/")) { // a new response begins
        transfer.declared_length.reset();
        transfer.content_range.reset();
        transfer.headers_ended = false;
        return size;
    }
    if (trim_blanks(line).empty()) {
        transfer.headers_ended = true;
        return size;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size;
    auto name = line.substr(0, colon);
    auto value = trim_blanks(line.substr(colon + 1));
    if (ascii_iequals(name, "Content-Length")) {
        transfer.declared_length = parse_length(value);
    } else if (ascii_iequals(name, "Content-Range")) {
        transfer.content_range = std::string(value);
    } else if (ascii_iequals(name, "Location")) {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status <= 399) {
            if (auto refusal = redirect_refusal(transfer, value)) {
                transfer.failure = std::move(refusal);
                return 0;
            }
        }
    }
    return size;
}

// "bytes FIRST-LAST/COMPLETE" or "bytes FIRST-LAST/*"; anything else, none.
std::optional<ContentRange> parse_content_range(std::string_view text)
{
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = parse_length(text.substr(0, dash));
    auto last = parse_length(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range { *first, *last, std::nullopt };
    auto complete = text.substr(slash + 1);
    if (complete != "*") {
        range.complete_length = parse_length(complete);
        if (!range.complete_length || *range.complete_length <= *last)
            return std::nullopt;
    }
    return range;
}

// The status is known once the body (or its end) comes: a bad one fails the
// transfer, a partial answer goes to the sink as one.
Result<void> begin_body(Transfer& transfer)
{
    transfer.begun = true;
    if (auto error = status_error(transfer))
        return std::unexpected(std::move(*error));
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206)
        return transfer.sink->begin_partial(transfer.declared_length,
                                            parse_content_range(transfer.content_range.value_or("")));
    return transfer.sink->begin(transfer.declared_length);
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.begun) {
        if (auto begun = begin_body(transfer); !begun) {
            transfer.failure = std::move(begun.error());
            return CURL_WRITEFUNC_ERROR;
        }
    }
    auto written = transfer.sink->write(std::as_bytes(std::span(data, size)));
    if (!written) {
        transfer.failure = std::move(written.error());
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.pace)
        transfer.pace->book(size, transfer.cancel);
    return size;
}

// Whether `brought` bytes over `window` fall short of the transfer's share of
// the floor. The floor is shared among the transfers in flight, as the link
// is: a slow link split among thirty of them must not fail them all, while a
// place that trickles stays far below any share.
bool below_its_share(const Transfer& transfer, curl_off_t brought, std::chrono::duration<double> window)
{
    const auto sharing = std::max<std::size_t>(1, transfer.in_flight->load(std::memory_order_relaxed));
    const double share = transfer.floor_rate / static_cast<double>(sharing);
    return static_cast<double>(brought) < share * window.count();
}

// The stall watch and the floor. curl's own low-speed check averages over a
// window of several seconds, so a transfer that stops after a burst would
// hang on for that much longer than the time-out says; here the clock
// restarts at every byte and the transfer ends once none came for the whole
// time-out. That alone lets a place that sends a byte just inside the
// time-out keep a transfer for ever: over each time-out, the transfer must
// also bring its share of the floor rate.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancel && transfer.cancel->load(std::memory_order_relaxed))
        return 1;
    auto now = std::chrono::steady_clock::now();
    const auto seconds = transfer.stall_timeout.count();
    if (received != transfer.received) {
        transfer.received = received;
        transfer.last_byte = now;
    } else if (now - transfer.last_byte >= transfer.stall_timeout) {
        transfer.failure = Error(fmt::format("no data received for {} seconds", seconds))
                               .context(fmt::format("request to {} failed", transfer.url));
        return 1;
    }
    if (transfer.floor_rate > 0 && now - transfer.window_start >= transfer.stall_timeout) {
        const auto brought = transfer.received - transfer.window_received;
        const bool slow = below_its_share(transfer, brought, now - transfer.window_start);
        transfer.window_start = now;
        transfer.window_received = transfer.received;
        if (slow) {
            transfer.failure = Error(fmt::format("too slow: {} bytes received in {} seconds", brought, seconds))
                                   .context(fmt::format("request to {} failed", transfer.url));
            return 1;
        }
    }
    return 0;
}

// The floor, for all transfers together: under a limit of the player's own,
// at most half of it, so that the limit never fails a transfer.
double floor_rate(const HttpOptions& options)
{
    auto rate = options.min_receive_rate;
    if (options.max_receive_rate > 0)
        rate = std::min(rate, options.max_receive_rate / 2);
    return static_cast<double>(rate);
}

// Under a limit, a read is worth about a hundredth of a second of it, so
// that the transfers take turns often and the speed stays even.
long receive_buffer_size(std::uint64_t max_receive_rate)
{
    constexpr std::uint64_t usual = 256 * 1024;
    if (max_receive_rate == 0)
        return static_cast<long>(usual);
    return static_cast<long>(std::clamp<std::uint64_t>(max_receive_rate / 100, 1024, usual));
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
        platform::advise_large_buffer(m_body.bytes.data(), m_body.bytes.capacity());
    }

    Result<void> begin(std::optional<std::uint64_t>) override { return {}; }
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
    void error_status(long status) override { m_status = status; }
    HttpBody take() { return std::move(m_body); }
    bool truncated() const { return m_body.truncated; }
    long error_status() const { return m_status; }

private:
    std::uint64_t m_limit;
    HttpBody m_body;
    long m_status = 0;
};

} // namespace

HttpClient::HttpClient(std::unique_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpOptions& options)
{
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(make_error("failed to initialise the HTTP library: {}", curl_easy_strerror(global)));

    auto shared = std::make_unique<Shared>();
    shared->options = options;
    if (options.max_receive_rate > 0)
        shared->pace.emplace(options.max_receive_rate);
    std::string roots(reinterpret_cast<const char*>(quorl_builtin_ca_bundle), quorl_builtin_ca_bundle_size);
    std::string origin = "the built-in list";
    if (!options.extra_ca_file.empty()) {
        QUORL_ASSIGN_OR_RETURN(auto extra, read_text_file(options.extra_ca_file));
        roots += '\n';
        roots += extra;
        origin += " and " + platform::display(options.extra_ca_file);
    }
    QUORL_ASSIGN_OR_RETURN(shared->roots, TrustedRoots::create(std::move(roots), origin));

    shared->share = curl_share_init();
    if (!shared->share)
        return std::unexpected(Error("failed to create the HTTP client"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    QUORL_ASSIGN_OR_RETURN(shared->loop, TransferLoop::create());
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

Result<void> HttpSink::begin_partial(std::optional<std::uint64_t>, std::optional<ContentRange>)
{
    return std::unexpected(Error("the server answered with part of the body, which was not asked for"));
}

Result<void> HttpClient::get_stream(const std::string& url, HttpSink& sink, const std::atomic<bool>* cancel,
                                    std::uint64_t range_from)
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
    transfer.pace = m_shared->pace ? &*m_shared->pace : nullptr;
    transfer.stall_timeout = options.stall_timeout;
    transfer.floor_rate = floor_rate(options);
    transfer.in_flight = &m_shared->in_flight;
    transfer.allow_plain_http = options.allow_plain_http;
    char detail[CURL_ERROR_SIZE] = {};

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, m_shared->share);
    // HTTP/2 where the server offers it over TLS: one connection then
    // carries every transfer in flight. A libcurl built without it refuses
    // the option, and speaks HTTP/1.1, one connection per transfer.
    if (curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) != CURLE_OK)
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    if (auto trusted = m_shared->roots->apply(h); !trusted)
        return std::unexpected(std::move(trusted).error().context(fmt::format("request to {} failed", url)));
    // Only the web: never file://, ftp:// or the rest of what curl speaks,
    // whatever a redirect names. A failure here would leave them all open.
    const char* protocols = options.allow_plain_http ? "http,https" : "https";
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK
        || curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK
        || curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects) != CURLE_OK)
        return std::unexpected(make_error("failed to restrict the protocols of a request for {}", url));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_size(options.max_receive_rate));
    // Not CURLOPT_RESUME_FROM: curl would fail a server that answers with the
    // whole body, which the sink can take as a fresh start.
    const std::string range = fmt::format("{}-", range_from);
    if (range_from > 0)
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());

    struct InFlight {
        std::atomic<std::size_t>& count;
        explicit InFlight(std::atomic<std::size_t>& count)
            : count(count)
        {
            ++count;
        }
        ~InFlight() { --count; }
    } in_flight(m_shared->in_flight);
    CURLcode code = m_shared->loop->perform(h);
    if (transfer.failure)
        return std::unexpected(std::move(*transfer.failure));
    if (code != CURLE_OK) {
        std::string text = detail[0] ? detail : curl_easy_strerror(code);
        Error error = Error(text).context(fmt::format("request to {} failed", url));
        // Cut short: the connection closed before the declared end. An error
        // page cut short is still the error it was; any other body is not
        // whole, whatever bytes came, and nobody may take it for whole.
        if (code == CURLE_PARTIAL_FILE) {
            if (auto status = status_error(transfer))
                return std::unexpected(std::move(*status));
            return std::unexpected(sink.cut_short(std::move(error)));
        }
        return std::unexpected(std::move(error));
    }
    // curl 7.88 takes a connection that closes inside the headers for a
    // whole response without a body: a 206 cut there would read as a
    // partial answer that holds nothing.
    if (!transfer.headers_ended)
        return std::unexpected(Error("the response ended inside its headers")
                                   .context(fmt::format("request to {} failed", url)));
    if (!transfer.begun)
        return begin_body(transfer);
    if (auto error = status_error(transfer))
        return std::unexpected(std::move(*error));
    return {};
}

Result<HttpBody> HttpClient::get(const std::string& url, std::uint64_t limit, std::uint64_t expected_size)
{
    BufferSink sink(limit, std::min(limit, expected_size));
    auto result = get_stream(url, sink);
    if (!result && !sink.truncated())
        return std::unexpected(std::move(result).error());
    return sink.take();
}

Result<std::optional<HttpBody>> HttpClient::get_if_present(const std::string& url, std::uint64_t limit)
{
    BufferSink sink(limit, 0);
    auto result = get_stream(url, sink);
    // Storage services answer 403 for a file that is not there when their
    // listing is not public; a site that hides a file can answer 404 anyway.
    if (!result && (sink.error_status() == 403 || sink.error_status() == 404 || sink.error_status() == 410))
        return std::nullopt;
    if (!result && !sink.truncated())
        return std::unexpected(std::move(result).error());
    return sink.take();
}

} // namespace quorl
