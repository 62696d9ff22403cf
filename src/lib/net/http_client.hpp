#pragma once

// The run's HTTP client: HTTP/2 where the server offers it over TLS, else
// HTTP/1.1; TLS checked against the root list built into the program (plus an
// optional extra CA file); connections reused across requests and threads.
// With transfer_loop.cpp the only module that touches libcurl.
//
// Thread contract: one client per run; any thread may call get_* at once, and
// many transfers then share a connection over HTTP/2. Every transfer runs on
// the client's one transfer thread: a sink's calls come from there, and
// should not take long (a file write, a hash), or every transfer waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorl/config.hpp"
#include "quorl/error.hpp"

namespace quorl {

struct HttpOptions {
    std::chrono::seconds connect_timeout { 30 };
    // No byte for this long fails the transfer.
    std::chrono::seconds stall_timeout { 30 };
    // Bytes per second the transfers in flight must bring together, each
    // its share, over every stall_timeout: a transfer below its share fails
    // as a stall does. Without it a place that sends a byte now and then,
    // each just inside the stall time-out, holds a transfer for ever. 0: no
    // floor. Under max_receive_rate it is at most half that rate.
    std::uint64_t min_receive_rate = default_min_download_rate;
    std::filesystem::path extra_ca_file {};
    // Plain HTTP at all: only for an update site whose own address is
    // http:// (tests, the demo, a site on the local network). Without it
    // every request and every redirect must be HTTPS.
    bool allow_plain_http = false;
    // Bytes per second all the client's transfers may receive together; 0:
    // no limit.
    std::uint64_t max_receive_rate = 0;
};

struct HttpBody {
    std::vector<std::byte> bytes;
    // The server sent more than the limit; bytes holds the first `limit` of them.
    bool truncated = false;
};

// What a partial response (206) says it holds: bytes first..last of a body
// of complete_length bytes ("*": none given).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete_length;
};

// Receives a response body. begin() is called once the status is known to be
// good, before the first chunk (or at the end of an empty body), with the
// length the response declares (none for a chunked body). An error from
// either ends the transfer at once.
class HttpSink {
public:
    virtual ~HttpSink() = default;
    virtual Result<void> begin(std::optional<std::uint64_t> declared_length) = 0;
    // Instead of begin() when the answer is a partial response (206), with its
    // Content-Range (none when it gives none that can be read). Only a sink
    // that asked for a range can take one.
    virtual Result<void> begin_partial(std::optional<std::uint64_t> declared_length,
                                       std::optional<ContentRange> range);
    virtual Result<void> write(std::span<const std::byte> chunk) = 0;
    // The server answered with an error status (400-599), which the transfer
    // then fails with; told before the transfer returns, in place of begin().
    // A sink that asked for a range learns here whether the range itself
    // was refused (416) or the server failed.
    virtual void error_status(long status) { (void)status; }
    // The server ended the body before its declared end (the connection
    // closed short of the Content-Length, a chunked body without its last
    // chunk); the transfer fails with what this returns. `transport` says
    // what the connection did; a sink that knows what was promised can say
    // more.
    virtual Error cut_short(Error transport) { return transport; }
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(const HttpOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Every transfer below: a body cut short is an error; redirects lead only
    // to HTTPS, or from plain HTTP to plain HTTP where the options allow it,
    // and no more than `max_redirects` of them. A release needs a hop or two
    // (a site moved to HTTPS, a mirror); a longer chain is a server looping
    // or playing for time, each hop another request. (curl 7.88 on its own
    // follows without end.)
    static constexpr long max_redirects = 5;

    // GET, status 400-599 is an error; reads at most `limit` bytes of the body.
    // `expected_size`, when known, is reserved up front instead of grown into.
    Result<HttpBody> get(const std::string& url, std::uint64_t limit, std::uint64_t expected_size = 0);
    // The same, where a file the site does not have (404, 410, or 403 as
    // storage services answer for it) is an answer, not an error: none.
    Result<std::optional<HttpBody>> get_if_present(const std::string& url, std::uint64_t limit);
    // GET streamed into `sink`; `cancel`, when set, aborts the transfer.
    // `range_from` > 0 asks for the body from that byte on; the server may
    // still answer with the whole body, and the sink is told which it got.
    Result<void> get_stream(const std::string& url, HttpSink& sink,
                            const std::atomic<bool>* cancel = nullptr, std::uint64_t range_from = 0);

    struct Shared;

private:
    explicit HttpClient(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> m_shared;
};

} // namespace quorl
