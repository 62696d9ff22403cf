#pragma once

// The transfers of one HTTP client, driven together by one thread on one curl
// multi handle: they share its connections, and over HTTP/2 one connection
// carries many of them at once, where a transfer of its own (curl_easy_perform)
// would hold a connection to itself. Callers still block: perform() hands an
// easy handle to the loop and returns once the transfer has ended.
//
// Thread contract: perform() from any thread, many at once. The handle's
// callbacks run on the loop's thread, one transfer's after another's, so they
// must be quick; the caller touches the handle again only after perform().
// The loop owns the handle's CURLOPT_PRIVATE.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "quorl/error.hpp"

namespace quorl {

class TransferLoop {
public:
    static Result<std::unique_ptr<TransferLoop>> create();
    // No perform() may be running.
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Runs the transfer `easy` is set up for to its end; its result, as
    // curl_easy_perform would give it.
    CURLcode perform(CURL* easy);

private:
    struct Waiting;
    explicit TransferLoop(CURLM* multi);
    void run();
    void finish(CURL* easy, CURLcode code);

    CURLM* m_multi;
    std::mutex m_mutex;
    // Handed over, not yet added to the multi handle.
    std::vector<CURL*> m_arrived;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quorl
