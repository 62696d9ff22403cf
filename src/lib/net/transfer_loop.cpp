#include "net/transfer_loop.hpp"

#include <utility>

namespace quorl {

namespace {

// How long the loop sleeps at most when nothing happens: each transfer's
// progress callback (cancellation, the stall watch) is called at least this
// often.
constexpr int idle_wait_ms = 100;

} // namespace

// What a caller of perform() waits on; lives on its stack.
struct TransferLoop::Waiting {
    std::condition_variable ended;
    bool done = false;
    CURLcode code = CURLE_OK;
};

Result<std::unique_ptr<TransferLoop>> TransferLoop::create()
{
    CURLM* multi = curl_multi_init();
    if (!multi)
        return std::unexpected(Error("failed to create the HTTP client's transfer loop"));
    // Transfers to one server wait for its first connection to say whether
    // it multiplexes (HTTP/2) before they open more.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    try {
        return std::unique_ptr<TransferLoop>(new TransferLoop(multi));
    } catch (const std::system_error& error) {
        curl_multi_cleanup(multi);
        return std::unexpected(make_error("failed to start the HTTP client's transfer loop: {}", error.what()));
    }
}

TransferLoop::TransferLoop(CURLM* multi)
    : m_multi(multi)
    , m_thread([this] { run(); })
{
}

TransferLoop::~TransferLoop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    curl_multi_wakeup(m_multi);
    m_thread.join();
    curl_multi_cleanup(m_multi);
}

CURLcode TransferLoop::perform(CURL* easy)
{
    Waiting waiting;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &waiting);
    std::unique_lock lock(m_mutex);
    m_arrived.push_back(easy);
    curl_multi_wakeup(m_multi);
    waiting.ended.wait(lock, [&] { return waiting.done; });
    return waiting.code;
}

void TransferLoop::finish(CURL* easy, CURLcode code)
{
    void* user = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    auto& waiting = *static_cast<Waiting*>(user);
    std::lock_guard lock(m_mutex);
    waiting.code = code;
    waiting.done = true;
    // Under the lock: once done is seen, the waiter may return and its
    // Waiting be gone.
    waiting.ended.notify_one();
}

void TransferLoop::run()
{
    std::vector<CURL*> arrived;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            arrived.swap(m_arrived);
        }
        for (CURL* easy : arrived) {
            if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
                finish(easy, CURLE_FAILED_INIT);
        }
        arrived.clear();

        int running = 0;
        curl_multi_perform(m_multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(m_multi, easy);
            finish(easy, code);
        }
        curl_multi_poll(m_multi, nullptr, 0, idle_wait_ms, nullptr);
    }
}

} // namespace quorl
