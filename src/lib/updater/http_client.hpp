#pragma once

// The run's HTTP client: HTTP/1.1, TLS checked against the root list built
// into the program (plus an optional extra CA file), connections reused across
// requests and threads. The only module that touches libcurl.
//
// Thread contract: one client per run; any thread may call get_* at once (the
// connection cache is shared under a lock).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct HttpOptions {
    std::chrono::seconds connect_timeout { 30 };
    // No byte for this long fails the transfer.
    std::chrono::seconds stall_timeout { 30 };
    std::filesystem::path extra_ca_file;
};

struct HttpBody {
    std::vector<std::byte> bytes;
    // The server sent more than the limit; bytes holds the first `limit` of them.
    bool truncated = false;
};

// Receives a response body. begin() is called once the status is known to be
// good, before the first chunk (or at the end of an empty body).
class HttpSink {
public:
    virtual ~HttpSink() = default;
    virtual Result<void> begin() = 0;
    virtual Result<void> write(std::span<const std::byte> chunk) = 0;
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(const HttpOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET, status 400-599 is an error; reads at most `limit` bytes of the body.
    // `expected_size`, when known, is reserved up front instead of grown into.
    Result<HttpBody> get(const std::string& url, std::uint64_t limit, std::uint64_t expected_size = 0);
    // GET streamed into `sink`; `cancel`, when set, aborts the transfer.
    Result<void> get_stream(const std::string& url, HttpSink& sink,
                            const std::atomic<bool>* cancel = nullptr);

    struct Shared;

private:
    explicit HttpClient(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> m_shared;
};

} // namespace quorl
