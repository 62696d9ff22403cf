// What a test does with a running TestServer, however it was started: the
// server reads its rules and writes its request log in the control folder.

#include "support/test_server.hpp"

#include <fstream>
#include <stdexcept>

namespace quorl::test {

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

std::string TestServer::https_url() const
{
    if (m_https_port == 0)
        throw std::logic_error("the test server was started without HTTPS");
    return "https://localhost:" + std::to_string(m_https_port) + "/";
}

std::filesystem::path TestServer::ca_file() const { return m_control / "ca.pem"; }

void TestServer::set_rules(const std::string& json) const
{
    write_file(m_control / "rules.json.new", json);
    std::filesystem::rename(m_control / "rules.json.new", m_control / "rules.json");
}

namespace {

std::vector<std::string> read_lines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream log(file);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

std::vector<std::string> TestServer::requests() const { return read_lines(m_control / "requests.log"); }

std::vector<std::string> TestServer::range_requests() const { return read_lines(m_control / "ranges.log"); }

void TestServer::clear_requests() const
{
    std::filesystem::remove(m_control / "requests.log");
    std::filesystem::remove(m_control / "ranges.log");
}

} // namespace quorl::test
