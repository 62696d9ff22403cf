#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "quorl/check.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;

// A repair killed at any moment leaves every destination either as it was or
// complete and verified; the next run repairs the rest.
TEST(CrashSafety, KilledRepairNeverLeavesAPartialFile)
{
    TempDir site;
    TempDir game;
    test::TestRelease release(site.path());
    const int file_count = 6;
    for (int i = 0; i < file_count; ++i)
        release.add(fmt::format("Maps/big{}.unr", i), test::random_bytes(12'000'000, 100 + i));
    release.publish();
    test::TestServer server(site.path());

    auto config = UpdateConfig::create(game.path(), true);
    config.base_url = server.url();
    config.public_key_hex = release.public_key_hex();

    auto old_content = [](int i) { return "old content of file " + std::to_string(i); };
    std::mt19937 random(20261215);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < file_count; ++i)
            test::write_file(game / fmt::format("Maps/big{}.unr", i), old_content(i));

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Runtime runtime(4);
            auto summary = check_and_repair(runtime, config, nullptr);
            ::_exit(summary ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 900)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        for (int i = 0; i < file_count; ++i) {
            auto path = fmt::format("Maps/big{}.unr", i);
            SCOPED_TRACE(path);
            auto content = read_file(game / path);
            if (content != old_content(i)) {
                EXPECT_EQ(test::blake3_hex(content), release.entry(path).hash);
            }
        }
    }

    Runtime runtime(4);
    auto summary = check_and_repair(runtime, config, nullptr);
    ASSERT_TRUE(summary) << summary.error().chain();
    for (const auto& entry : release.client_entries())
        EXPECT_EQ(test::blake3_hex(read_file(game / entry.path)), entry.hash);
}

} // namespace
} // namespace quorl
