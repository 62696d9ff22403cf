#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/files.hpp"

namespace quorl::test {

// A real HTTP server on 127.0.0.1 serving `root`, with faults injected per
// path (see test_server.py). Stopped with the object.
class TestServer {
public:
    // yes: the same files and rules over HTTPS too, with a CA of its own.
    enum class Https { no, yes };

    explicit TestServer(std::filesystem::path root, Https https = Https::no);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:PORT/"
    std::string url() const;
    // "https://localhost:PORT/", for a server started with Https::yes.
    std::string https_url() const;
    // The PEM file of the CA that signed the HTTPS certificate.
    std::filesystem::path ca_file() const;
    // JSON list of {"path", "action", "times"} rules; replaces earlier ones.
    void set_rules(const std::string& json) const;
    // Request paths so far, in order.
    std::vector<std::string> requests() const;
    // "PATH RANGE" for each request that asked for a range, in order.
    std::vector<std::string> range_requests() const;
    void clear_requests() const;

private:
    TempDir m_control;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_https_port = 0;
};

} // namespace quorl::test
