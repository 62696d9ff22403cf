/*
 * Gives tests their scratch folders, file contents and command output. Failures to read, write or
 * start a command throw, while a command that exits with an error only marks the test as failed.
 */
#include "support/files.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quorl::test {

TempDir::TempDir()
{
    static unsigned counter = 0;
    std::random_device device;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path()
            / ("quorl-test-" + std::to_string(device()) + "-" + std::to_string(counter++));
        // False means that the name is taken, and the loop tries another; other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
}

TempDir::~TempDir()
{
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // A bare file name has an empty parent, which cannot be created.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    // One generator step per byte, keeping the low 8 bits, so equal seeds give equal content.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string run_command(const std::string& command)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    // Called after the output is drained, so the command cannot block on a full pipe.
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

} // namespace quorl::test
