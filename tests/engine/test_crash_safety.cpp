#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "quorl/check.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;

// The child's stop: the step, and how many passes through it before the
// process ends as if killed. A fault hook is a plain function, so these are globals.
std::string_view stop_step;
std::atomic<int> passes_before_stop;
constexpr int stopped_exit_code = 42;

void stop_at_step(std::string_view step)
{
    if (step == stop_step && passes_before_stop.fetch_sub(1) == 1)
        ::_exit(stopped_exit_code);
}

struct Destination {
    std::string path;
    std::optional<std::string> old_content; // none: missing before the run
};

// A repair that dies at any named step of an install leaves every destination
// either as it was or complete and verified, and nothing half-written beside
// them; the next run repairs the rest.
TEST(CrashSafety, RepairStoppedAtEachInstallStepNeverLeavesAPartialFile)
{
    TempDir site;
    TempDir game;
    test::TestRelease release(site.path());
    std::vector<Destination> destinations;
    for (int i = 0; i < 5; ++i)
        destinations.push_back({ fmt::format("Maps/big{}.unr", i), "old content of file " + std::to_string(i) });
    destinations.push_back({ "Maps/new/fresh.unr", std::nullopt }); // its folder is made during the install
    for (std::size_t i = 0; i < destinations.size(); ++i)
        release.add(destinations[i].path, test::random_bytes(1'000'000, 100 + static_cast<unsigned>(i)));
    release.publish();
    test::TestServer server(site.path());

    auto config = UpdateConfig::create(game.path(), true);
    config.base_url = server.url();
    config.public_key_hex = release.public_key_hex();
    config.concurrency = 3; // other repairs are part-way through when one stops

    struct Case {
        std::string_view step;
        const char* moment;
        std::size_t at_least_installed;
        // Passes through the step before the stop.
        int passes = 2;
    };
    const Case cases[] = {
        { platform::fault_step::after_download, "an object downloaded and verified, nothing decoded", 0 },
        { platform::fault_step::after_decode, "a file decoded and verified in the temporary folder", 0 },
        // The first batch: there may be no second.
        { platform::fault_step::after_batch_sync, "a batch of files on the disk, none renamed", 0, 1 },
        { platform::fault_step::before_rename, "the destination's folder made, the rename not done", 0 },
        { platform::fault_step::after_rename, "a second file in place, its download not yet removed", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        for (const auto& destination : destinations) {
            if (destination.old_content)
                test::write_file(game / destination.path, *destination.old_content);
            else
                std::filesystem::remove_all(game / "Maps/new");
        }

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Mostly the second pass, so that the stop comes in the middle of the run.
            stop_step = c.step;
            passes_before_stop = c.passes;
            platform::set_fault_hook(stop_at_step);
            Runtime runtime(4);
            auto summary = check_and_repair(runtime, config, nullptr);
            ::_exit(summary ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), stopped_exit_code) << "the run never reached the step " << c.passes << " times";

        std::size_t installed = 0;
        for (const auto& destination : destinations) {
            SCOPED_TRACE(destination.path);
            const auto path = game / destination.path;
            if (!destination.old_content && !std::filesystem::exists(path))
                continue;
            auto content = read_file(path);
            if (content == destination.old_content)
                continue;
            EXPECT_EQ(test::blake3_hex(content), release.entry(destination.path).hash);
            ++installed;
        }
        EXPECT_GE(installed, c.at_least_installed);

        // Work in progress lives in the temporary folder only; beside the
        // destinations there is nothing but the hash cache (and its journal).
        std::set<std::string> allowed;
        for (const auto& destination : destinations)
            allowed.insert(destination.path);
        for (auto it = std::filesystem::recursive_directory_iterator(game.path());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == names::temporary_folder) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory())
                continue;
            auto relative = std::filesystem::relative(it->path(), game.path()).generic_string();
            if (!allowed.contains(relative) && !relative.starts_with(names::hash_cache_file)) {
                ADD_FAILURE() << "unexpected file " << relative;
            }
        }
    }

    Runtime runtime(4);
    auto summary = check_and_repair(runtime, config, nullptr);
    ASSERT_TRUE(summary) << summary.error().chain();
    for (const auto& entry : release.client_entries())
        EXPECT_EQ(test::blake3_hex(read_file(game / entry.path)), entry.hash) << entry.path;
}

} // namespace
} // namespace quorl
