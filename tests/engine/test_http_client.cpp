// The HTTP client on its own, against the real test server on 127.0.0.1 and
// its injected faults (support/test_server.py).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "quorl/platform.hpp"
#include "support/files.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::TempDir;
using test::TestServer;

// The length is passed explicitly, so zero bytes inside a body survive. The endless body below is
// made of nothing else and would come out empty if it were read as a C string.
std::string text(const std::vector<std::byte>& bytes)
{
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}

// What a streamed transfer hands over, and in which order; can fail on request
// or raise a cancel flag once the body starts.
class RecordingSink final : public HttpSink {
public:
    // Counts the call before it can fail, so a test can tell a begin that was refused (begun is 1)
    // from one that was never made (begun is 0).
    Result<void> begin(std::optional<std::uint64_t> declared_length) override
    {
        ++begun;
        declared = declared_length;
        if (fail_begin)
            return std::unexpected(Error(*fail_begin));
        return {};
    }
    Result<void> write(std::span<const std::byte> chunk) override
    {
        // Only notes the wrong order and carries on. The test reads the flag after the transfer,
        // when it can report it together with the case's name.
        if (begun == 0)
            wrote_before_begin = true;
        written.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // The write still succeeds after raising the flag, so the transfer can end early only
        // because the client looks at the flag, not because the sink returned an error.
        if (cancel_on_write)
            cancel_on_write->store(true);
        // The chunk is already in written at this point, so a failed write leaves data behind.
        // Only a failed begin implies that written is empty.
        if (fail_write)
            return std::unexpected(Error(*fail_write));
        return {};
    }
    // Hands the transport's error back unchanged, which is why the tests can expect the same chain
    // from get_stream as from get.
    Error cut_short(Error transport) override
    {
        ++told_cut_short;
        return transport;
    }

    int begun = 0;
    // Empty both before begin and after a begin that was given no length; begun tells the two
    // apart.
    std::optional<std::uint64_t> declared;
    int told_cut_short = 0;
    bool wrote_before_begin = false;
    std::string written;
    std::optional<std::string> fail_begin;
    std::optional<std::string> fail_write;
    // Borrowed, not owned: the flag must outlive the transfer. Null means that writes cancel
    // nothing.
    std::atomic<bool>* cancel_on_write = nullptr;
};

class HttpClientTest : public ::testing::Test {
protected:
    // The constructor body runs after the members are built, so the server already exists over
    // this directory when the files are written into it. The five bytes of "hello" are what the
    // limits and lengths in the tests are counted from.
    HttpClientTest()
    {
        test::write_file(site / "small.bin", "hello");
        test::write_file(site / "empty.bin", "");
        test::write_file(site / "big.bin", big);
    }

    // Plain HTTP is allowed by default because server.url() is a plain HTTP address. A test that
    // passes its own options replaces this default and has to set the flag again.
    static std::shared_ptr<HttpClient> client(HttpOptions options = { .allow_plain_http = true })
    {
        auto created = HttpClient::create(options);
        // An ASSERT macro needs a function that returns void, so a failed creation is thrown
        // instead. GoogleTest reports the exception as a failure of the running test.
        if (!created)
            throw std::runtime_error(created.error().chain());
        return *created;
    }

    // Names come without a leading slash: here they are appended straight to the server's address,
    // while fault() puts the slash in front itself.
    std::string url(const std::string& name) const { return server.url() + name; }

    void fault(const std::string& name, const std::string& action) const
    {
        // Doubled braces are fmt's escape for literal ones, so ("small.bin", "status:404") becomes
        // [{"path": "/small.bin", "action": "status:404"}]. Nothing is escaped for JSON, so
        // neither argument may contain a quote or a backslash.
        server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "{}"}}])", name, action));
    }

    // Several hundred kilobytes more than one read of the client's buffer.
    const std::string big = test::random_bytes(3 << 20, 7);
    // Must stay declared before the server. Members are built in declaration order and destroyed
    // in reverse, so the directory exists when its path is passed on and outlives the server that
    // uses it.
    TempDir site;
    TestServer server { site.path() };
};

TEST_F(HttpClientTest, StatusDecidesBetweenBodyAndError)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action; // nullptr: served as it is
        std::string body;
        // Kept as text because it goes straight into the expected message.
        const char* error_status; // nullptr: a success
    };
    const Case cases[] = {
        { "200 with a body", "small.bin", nullptr, "hello", nullptr },
        { "200 with a body of many chunks", "big.bin", nullptr, big, nullptr },
        { "200 with an empty body", "empty.bin", nullptr, "", nullptr },
        { "204, another success", "small.bin", "status:204", "", nullptr },
        { "399, just below the error range", "small.bin", "status:399", "", nullptr },
        { "400, first of the error range", "small.bin", "status:400", "", "400" },
        { "404 for a file the server does not have", "missing.bin", nullptr, "", "404" },
        { "500 from a failing server", "small.bin", "status:500", "", "500" },
        { "599, last of the error range", "small.bin", "status:599", "", "599" },
    };
    // One client serves all the cases, so a request that ended in an error must leave it fit for
    // the next one.
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Cases without an action set no rule of their own, and would otherwise be answered by the
        // rule of the case before them.
        server.set_rules("[]");
        if (c.action)
            fault(c.name, c.action);
        const auto expected_error = c.error_status
            ? std::optional(fmt::format("HTTP status {} for {}", c.error_status, url(c.name)))
            : std::nullopt;

        // The limit of 10 MiB is well above the largest file, 3 MiB, so truncated has to stay
        // false in every successful case.
        auto body = http->get(url(c.name), 10u << 20);
        if (expected_error) {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().chain(), *expected_error);
        } else {
            ASSERT_TRUE(body) << body.error().chain();
            EXPECT_FALSE(body->truncated);
            // Compared inside EXPECT_TRUE so that a failure prints the byte count rather than
            // megabytes of binary data.
            EXPECT_TRUE(text(body->bytes) == c.body) << body->bytes.size() << " bytes";
        }

        // The sink hears of a body only once the status is known to be good,
        // so that a caller creates no file for an error page.
        RecordingSink sink;
        auto streamed = http->get_stream(url(c.name), sink);
        if (expected_error) {
            ASSERT_FALSE(streamed);
            EXPECT_EQ(streamed.error().chain(), *expected_error);
            EXPECT_EQ(sink.begun, 0);
            EXPECT_TRUE(sink.written.empty());
        } else {
            ASSERT_TRUE(streamed) << streamed.error().chain();
            // Also holds for the empty bodies: begin is called once even when no chunk ever
            // follows, so a caller still gets its empty file.
            EXPECT_EQ(sink.begun, 1);
            EXPECT_FALSE(sink.wrote_before_begin);
            EXPECT_TRUE(sink.written == c.body) << sink.written.size() << " bytes";
        }
    }
}

// A file the site may simply not have yet (the next key statement) is an
// answer; a server that fails is still an error.
TEST_F(HttpClientTest, OnlyAnAbsentFileIsAbsent)
{
    // The flag says whether the status counts as absence. 403 does, along with 404 and 410, while
    // 401 remains an error.
    const std::pair<const char*, bool> cases[] = {
        { "status:404", true }, { "status:410", true }, { "status:403", true },
        { "status:401", false }, { "status:500", false }, { "status:503", false },
    };
    auto http = client();
    for (const auto& [action, absent] : cases) {
        SCOPED_TRACE(action);
        server.set_rules("[]");
        fault("small.bin", action);
        // The answer has two layers: the outer result fails on an error, and the inner value is
        // empty when the file is absent. A 404 therefore gives a success that holds nothing.
        auto body = http->get_if_present(url("small.bin"), 1024);
        if (absent) {
            ASSERT_TRUE(body) << body.error().chain();
            EXPECT_FALSE(*body);
        } else {
            EXPECT_FALSE(body);
        }
    }
    server.set_rules("[]");
    auto present = http->get_if_present(url("small.bin"), 1024);
    // Both layers are tested before the double dereference below. Testing only the outer one would
    // let an absent file through to it.
    ASSERT_TRUE(present && *present);
    EXPECT_EQ(text((*present)->bytes), "hello");
}

TEST_F(HttpClientTest, ReadLimitKeepsTheFirstBytesAndFlagsTheRest)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action; // nullptr: served as it is
        std::uint64_t limit;
        std::string bytes;
        // True only if the body holds more than the limit. For the five bytes of "hello", limits
        // of 5 and 6 give false, and a limit of 4 gives "hell" and true.
        bool truncated;
    };
    // The limit of (1 << 20) + 3 is 1048579 bytes, so the client has to keep part of a chunk
    // rather than drop or keep it whole. In the padded cases the body is 5 + 10 = 15 bytes, and a
    // limit of 8 keeps "hello" and three filler bytes.
    const Case cases[] = {
        { "limit equal to the body", "small.bin", nullptr, 5, "hello", false },
        { "limit above the body", "small.bin", nullptr, 6, "hello", false },
        { "one byte over the limit", "small.bin", nullptr, 4, "hell", true },
        { "limit of nothing", "small.bin", nullptr, 0, "", true },
        { "empty body, limit of nothing", "empty.bin", nullptr, 0, "", false },
        { "limit in the middle of a later chunk", "big.bin", nullptr, (1u << 20) + 3, big.substr(0, (1u << 20) + 3),
          true },
        { "limit equal to a body of many chunks", "big.bin", nullptr, big.size(), big, false },
        // Only the limit ends it: the stall watch never fires on a server that keeps sending.
        { "a body that never ends", "small.bin", "endless", 3u << 20, std::string(3u << 20, '\0'), true },
        { "more bytes than the limit, chunked", "small.bin", "pad_chunked:10", 8, "hello\xa5\xa5\xa5", true },
        { "a declared length past the limit", "small.bin", "pad:10", 8, "hello\xa5\xa5\xa5", true },
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        server.set_rules("[]");
        if (c.action)
            fault(c.name, c.action);
        auto body = http->get(url(c.name), c.limit, c.limit);
        // Reaching the limit is a success with a flag, not an error, even when the client has to
        // break off a body that would go on.
        ASSERT_TRUE(body) << body.error().chain();
        EXPECT_EQ(body->truncated, c.truncated);
        EXPECT_TRUE(text(body->bytes) == c.bytes) << body->bytes.size() << " bytes";
    }
}

TEST_F(HttpClientTest, BodyCutShortIsAnError)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action;
        std::string detail;
        // How many body bytes reach the sink before the connection closes.
        std::size_t received;
    };
    // The file is 3 << 20 = 3145728 bytes, so closing after 1000 leaves 3144728 to read. The
    // detail texts are libcurl's own wording and are compared exactly.
    const Case cases[] = {
        { "closed before the declared length", "big.bin", "truncate:1000",
          fmt::format("transfer closed with {} bytes remaining to read", big.size() - 1000), 1000 },
        { "closed right after the headers", "small.bin", "truncate:0", "transfer closed with 5 bytes remaining to read",
          0 },
        { "chunked body closed inside a chunk", "big.bin", "chunked_truncate:1000",
          "transfer closed with outstanding read data remaining", 1000 },
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        fault(c.name, c.action);
        const auto expected = fmt::format("request to {} failed: {}", url(c.name), c.detail);

        // The limit equals the full size, so it can't be what ends the transfer, and the short
        // body can't pass for a truncated success.
        auto body = http->get(url(c.name), big.size());
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().chain(), expected);

        // The sink is told, so that one that knows the promised size can say so.
        RecordingSink sink;
        auto streamed = http->get_stream(url(c.name), sink);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().chain(), expected);
        // Told exactly once, even in the case where no body byte arrived.
        EXPECT_EQ(sink.told_cut_short, 1);
        EXPECT_EQ(sink.written.size(), c.received);
    }
}

// A connection that closes inside the headers ends no response, whatever
// status line came before: the sink hears of nothing.
TEST_F(HttpClientTest, ResponseCutInsideItsHeadersIsAnError)
{
    // Unlike the transfer closed right after its headers, this one never gets a complete response.
    // That is why told_cut_short stays 0 here but is 1 there.
    fault("small.bin", "headers_cut");
    const auto expected = fmt::format("request to {} failed: the response ended inside its headers", url("small.bin"));
    auto http = client();
    auto body = http->get(url("small.bin"), 100);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().chain(), expected);

    RecordingSink sink;
    auto streamed = http->get_stream(url("small.bin"), sink);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().chain(), expected);
    EXPECT_EQ(sink.begun, 0);
    EXPECT_EQ(sink.told_cut_short, 0);
}

TEST_F(HttpClientTest, SinkHearsTheDeclaredLength)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action; // nullptr: served as it is
        std::optional<std::uint64_t> declared;
        std::string body;
    };
    // With pad:2 the declared length is 5 + 2 = 7. With overrun:1000 only the five declared bytes
    // reach the sink, and the surplus neither fails the transfer nor is written.
    const Case cases[] = {
        { "Content-Length", "small.bin", nullptr, 5, "hello" },
        { "an empty body", "empty.bin", nullptr, 0, "" },
        { "a chunked body declares nothing", "small.bin", "pad_chunked:0", std::nullopt, "hello" },
        { "a longer declared length", "small.bin", "pad:2", 7, "hello\xa5\xa5" },
        { "bytes past the declared length", "small.bin", "overrun:1000", 5, "hello" },
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        server.set_rules("[]");
        if (c.action)
            fault(c.name, c.action);
        RecordingSink sink;
        auto streamed = http->get_stream(url(c.name), sink);
        ASSERT_TRUE(streamed) << streamed.error().chain();
        EXPECT_EQ(sink.begun, 1);
        // Compares the optionals themselves, so a declared length of 0 and no declared length are
        // different answers.
        EXPECT_EQ(sink.declared, c.declared);
        EXPECT_TRUE(sink.written == c.body) << sink.written.size() << " bytes";
    }
}

TEST_F(HttpClientTest, SinkErrorsComeBackAsTheSinkWroteThem)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action; // nullptr: served as it is
        std::optional<std::string> fail_begin;
        std::optional<std::string> fail_write;
    };
    // Each case sets exactly one of the two failures. An empty body brings no chunk that could
    // trigger begin, so the call comes at the end of the transfer and its error must still be
    // returned.
    const Case cases[] = {
        { "begin fails before the first chunk", "big.bin", nullptr, "cannot create the file", std::nullopt },
        { "begin fails at the end of an empty body", "empty.bin", nullptr, "cannot create the file", std::nullopt },
        { "a write fails", "big.bin", nullptr, std::nullopt, "disk full" },
        // Ends it at once: the body would not end by itself.
        { "a write fails in a body that never ends", "small.bin", "endless", std::nullopt, "too much" },
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        server.set_rules("[]");
        if (c.action)
            fault(c.name, c.action);
        RecordingSink sink;
        sink.fail_begin = c.fail_begin;
        sink.fail_write = c.fail_write;
        auto streamed = http->get_stream(url(c.name), sink);
        ASSERT_FALSE(streamed);
        // The whole chain is the sink's text: the client adds neither the URL nor a transport
        // error around it.
        EXPECT_EQ(streamed.error().chain(), c.fail_begin ? *c.fail_begin : *c.fail_write);
        EXPECT_EQ(sink.begun, 1);
        if (c.fail_begin) {
            EXPECT_TRUE(sink.written.empty());
        }
    }
}

TEST_F(HttpClientTest, StalledTransferFailsSoonAfterTheStallTimeout)
{
    struct Case {
        const char* reason;
        const char* name;
        const char* action;
    };
    const Case cases[] = {
        { "headers, then nothing", "small.bin", "stall_after:0" },
        { "half the body, then nothing", "big.bin", "stall" },
    };
    HttpOptions options;
    // Kept short so that the test ends quickly. The same number appears in the expected message.
    options.stall_timeout = std::chrono::seconds(2);
    options.allow_plain_http = true;
    auto http = client(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        fault(c.name, c.action);
        // A steady clock, because an adjustment of the wall clock during the wait would distort
        // the measured time.
        const auto started = std::chrono::steady_clock::now();
        auto body = http->get(url(c.name), big.size());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().chain(), fmt::format("request to {} failed: no data received for 2 seconds", url(c.name)));
        // Not a benchmark: only that the watch ends it, not the server's 30 s.
        EXPECT_LT(took, std::chrono::seconds(6));
    }
}

TEST_F(HttpClientTest, CancelEndsATransferThatIsStillRunning)
{
    // The server sends half the body and then goes quiet. The first write raises the flag, and
    // after that no further data arrives to wake the transfer, so the client has to notice the
    // flag while idle.
    fault("big.bin", "stall");
    auto http = client(); // the stall watch alone would take 30 s
    std::atomic<bool> cancel = false;
    RecordingSink sink;
    sink.cancel_on_write = &cancel;
    const auto started = std::chrono::steady_clock::now();
    auto streamed = http->get_stream(url("big.bin"), sink, &cancel);
    ASSERT_FALSE(streamed);
    // Only the outermost message is compared here, not the chain with its cause.
    EXPECT_EQ(streamed.error().message(), fmt::format("request to {} failed", url("big.bin")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Shows that the body had started, so the cancel hit a running transfer and not one still
    // waiting for its headers.
    EXPECT_FALSE(sink.written.empty());
}

TEST_F(HttpClientTest, ThreadsShareOneClient)
{
    const int thread_count = 6;
    const int requests_each = 8;
    // Each file has its own length and seed (100000 and 20 for the first, 100001 and 21 for the
    // second), so a body delivered to the wrong thread can't match.
    for (int i = 0; i < thread_count; ++i)
        test::write_file(site / fmt::format("file{}.bin", i), test::random_bytes(100'000 + i, 20 + i));
    auto http = client();
    std::atomic<int> wrong = 0;
    {
        // The inner scope joins the threads when the vector is destroyed, so the counter is final
        // before it is read below.
        std::vector<std::jthread> threads;
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Everything else is shared by reference and outlives them.
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&, i] {
                const auto expected = test::random_bytes(100'000 + i, 20 + i);
                for (int r = 0; r < requests_each; ++r) {
                    auto body = http->get(url(fmt::format("file{}.bin", i)), 1u << 20);
                    if (!body || text(body->bytes) != expected)
                        ++wrong;
                }
            });
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpClientTest, OnlyTheWebAndNeverAwayFromHttps)
{
    TestServer both(site.path(), TestServer::Https::yes); // one set of rules for its two ports
    struct Case {
        std::string reason;
        // Chooses which of the two clients below makes the request.
        bool allow_plain_http;
        std::string start; // the URL asked for
        std::string path;  // and the rule for it; empty: none
        std::string action;
        std::string error; // chain; empty: "hello" comes back
    };
    // The message names the address that was asked for, not the redirect's target. The target's
    // scheme shows up only in the detail.
    auto refused = [](const std::string& start, const std::string& detail) {
        return fmt::format("request to {} failed: {}", start, detail);
    };
    const std::string http = both.url() + "small.bin";
    const std::string https = both.https_url() + "small.bin";
    const std::string http_a = both.url() + "a.bin";
    const std::string https_a = both.https_url() + "a.bin";
    const Case cases[] = {
        { "HTTPS only: HTTPS is served", false, https, "", "", "" },
        { "HTTPS only: a plain HTTP address is refused", false, http, "", "",
          refused(http, "Protocol \"http\" not supported or disabled in libcurl") },
        { "HTTPS only: a redirect to plain HTTP is refused", false, https_a, "/a.bin", "redirect:" + http,
          refused(https_a, "refused to follow a redirect from https to http") },
        { "HTTPS only: a relative redirect stays on HTTPS", false, https_a, "/a.bin", "redirect:/small.bin", "" },
        { "HTTPS only: a redirect to FTP is refused", false, https_a, "/a.bin", "redirect:ftp://127.0.0.1/small.bin",
          refused(https_a, "refused to follow a redirect from https to ftp") },
        { "plain HTTP allowed: a redirect to HTTPS is followed", true, http_a, "/a.bin", "redirect:" + https, "" },
        { "plain HTTP allowed: still never from HTTPS to plain HTTP", true, https_a, "/a.bin", "redirect:" + http,
          refused(https_a, "refused to follow a redirect from https to http") },
        { "plain HTTP allowed: a redirect to a local file is refused", true, http_a, "/a.bin",
          "redirect:file:///etc/passwd", refused(http_a, "refused to follow a redirect from http to file") },
        { "five redirects are followed", true, http, "/small.bin", "hops:5", "" },
        { "the sixth is refused", true, http, "/small.bin", "hops:6",
          refused(http, "Maximum (5) redirects followed") },
    };
    // The test server's root is added so that its HTTPS address is accepted. Plain HTTP is left at
    // its default, which the first cases expect to be a refusal.
    auto https_only = client({ .extra_ca_file = both.ca_file() });
    // Allowing plain HTTP opens it as a starting point and as a target from plain HTTP. It doesn't
    // permit a step down from HTTPS, which the cases check with this client too.
    auto plain_allowed = client({ .extra_ca_file = both.ca_file(), .allow_plain_http = true });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        both.set_rules(c.path.empty() ? std::string("[]")
                                      : fmt::format(R"([{{"path": "{}", "action": "{}"}}])", c.path, c.action));
        auto body = (c.allow_plain_http ? plain_allowed : https_only)->get(c.start, 1u << 20);
        if (c.error.empty()) {
            ASSERT_TRUE(body) << body.error().chain();
            EXPECT_EQ(text(body->bytes), "hello");
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().chain(), c.error);
        }
    }
}

// The roots are read once per client and shared by its connections: every
// connection must still check the server against them, the first and the
// ones after it, those opened at once by several threads too.
TEST_F(HttpClientTest, EveryConnectionChecksTheServerAgainstTheRoots)
{
    TestServer tls(site.path(), TestServer::Https::yes);
    const std::string address = tls.https_url() + "small.bin";
    auto run_at_once = [&](HttpClient& http) {
        // Every slot starts as an error, so a request that never ran can't count as a success. Its
        // text also lacks the prefix that the refusal check looks for. The vector is never
        // resized, so each thread's reference to its own slot stays valid.
        std::vector<Result<HttpBody>> bodies(4, std::unexpected(Error("not asked")));
        {
            std::vector<std::jthread> threads;
            for (auto& body : bodies)
                threads.emplace_back([&http, &body, &address] { body = http.get(address, 1u << 20); });
        }
        return bodies;
    };
    {
        SCOPED_TRACE("without the server's root, no connection is trusted");
        auto http = client({ .allow_plain_http = false });
        // The second round uses a client that has already made connections, so a check done only
        // on the first of them would be noticed.
        for (int round = 0; round < 2; ++round) {
            for (auto& body : run_at_once(*http)) {
                ASSERT_FALSE(body);
                // Only the start is compared; the rest of the text comes from the transport and is
                // printed if the check fails.
                EXPECT_TRUE(body.error().chain().starts_with("request to " + address + " failed: "))
                    << body.error().chain();
            }
        }
    }
    {
        SCOPED_TRACE("with it as the extra root, every connection is");
        auto http = client({ .extra_ca_file = tls.ca_file() });
        for (int round = 0; round < 2; ++round) {
            for (auto& body : run_at_once(*http)) {
                ASSERT_TRUE(body) << body.error().chain();
                EXPECT_EQ(text(body->bytes), "hello");
            }
        }
    }
}

TEST(HttpClientOptions, MissingExtraRootFileIsNamed)
{
    TempDir dir;
    // The directory is new and empty, so the file can't exist. The error has to come from create
    // itself, before any request is made.
    auto created = HttpClient::create({ .extra_ca_file = dir / "roots.pem" });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "failed to open " + platform::display(dir / "roots.pem"));
}

} // namespace
} // namespace quorl
