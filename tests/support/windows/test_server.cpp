// TestServer for tests that run under Wine: a Windows process cannot fork the
// Python server, so it asks the broker that the runner started on the Linux
// side (test_server_broker.py, URL in QUORL_TEST_SERVER_BROKER) to start one
// serving the same folders. m_pid stays unused; the port names the server.

#include "support/test_server.hpp"
#include "support/windows/links.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "net/http_client.hpp"

namespace quorl::test {

namespace {

std::string query_escape(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
    }
    return escaped;
}

std::string path_text(const std::filesystem::path& path)
{
    auto utf8 = std::filesystem::absolute(path).u8string();
    return std::string(utf8.begin(), utf8.end());
}

std::string ask_broker(const std::string& request)
{
    const char* broker = std::getenv("QUORL_TEST_SERVER_BROKER");
    if (!broker || !*broker)
        throw std::runtime_error("QUORL_TEST_SERVER_BROKER is not set; run the Windows tests through scripts/windows");
    auto client = HttpClient::create({ .allow_plain_http = true });
    if (!client)
        throw std::runtime_error(client.error().chain());
    auto body = (*client)->get(std::string(broker) + request, 4096);
    if (!body)
        throw std::runtime_error("test server broker: " + body.error().chain());
    return std::string(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
}

} // namespace

void make_link(const std::filesystem::path& target, const std::filesystem::path& link)
{
    (void)ask_broker("link?target=" + query_escape(path_text(target)) + "&link=" + query_escape(path_text(link)));
}

TestServer::TestServer(std::filesystem::path root, Https https)
{
    auto answer = ask_broker("start?root=" + query_escape(path_text(root))
                             + "&control=" + query_escape(path_text(m_control.path()))
                             + (https == Https::yes ? "&https=1" : ""));
    std::istringstream ports(answer);
    if (!(ports >> m_port) || (https == Https::yes && !(ports >> m_https_port)))
        throw std::runtime_error("test server broker: no port in " + answer);
}

TestServer::~TestServer()
{
    try {
        (void)ask_broker("stop?port=" + std::to_string(m_port));
    } catch (const std::exception&) {
        // The broker stops every server it still has when the run ends.
    }
}

} // namespace quorl::test
