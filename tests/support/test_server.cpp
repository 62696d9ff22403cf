/*
 * Runs the Python test server as a child process whose standard output is a pipe back to the test.
 * The constructor blocks until the child has printed its port, and a second one for HTTPS, so a
 * constructed object has a server to talk to. The destructor kills the child and reaps it.
 */
#include "support/test_server.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl::test {

TestServer::TestServer(std::filesystem::path root, Https https)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execlp("python3", "python3", QUORL_TEST_SERVER_SCRIPT, root.c_str(), m_control.path().c_str(),
                 https == Https::yes ? "--https" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::FILE* out = ::fdopen(pipe_fds[0], "r");
    // If python3 cannot be run, the child exits, the pipe reaches its end and the read fails.
    if (!out || std::fscanf(out, "%d", &m_port) != 1
        || (https == Https::yes && std::fscanf(out, "%d", &m_https_port) != 1))
        throw std::runtime_error("test server did not start");
    std::fclose(out);
}

TestServer::~TestServer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

} // namespace quorl::test
