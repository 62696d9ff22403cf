// What a check run leaves behind when the server or another run works against
// it: nothing outside the temporary folder, and nothing there once it ends.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/hash.hpp"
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
using test::write_file;

class CheckSafetyTest : public ::testing::Test {
protected:
    CheckSafetyTest()
        : release(site.path())
    {
        release.add("system_en/l2.exe", test::random_bytes(300'000, 1));
        release.add("Maps/world.unr", test::random_bytes(700'000, 2));
        release.publish();
    }

    Result<CheckSummary> run() { return run_in(game.path()); }

    Result<CheckSummary> run_in(const std::filesystem::path& game_root)
    {
        auto config = UpdateConfig::create(game_root, true);
        config.base_url = server.url();
        config.public_key_hex = release.public_key_hex();
        config.stall_timeout = std::chrono::seconds(2);
        Runtime runtime(4);
        return check_and_repair(runtime, std::move(config), nullptr);
    }

    // The client manifest replaced by `manifest` and pinned again in the signed index.
    void publish_manifest(const std::function<std::string(std::string)>& edit)
    {
        release.publish([&](MainIndex& index) {
            auto manifest = edit(read_file(site / "files_client.txt"));
            write_file(site / "files_client.txt", manifest);
            Blake3Hasher hasher;
            hasher.update(std::as_bytes(std::span(manifest)));
            index.manifests.client_size = manifest.size();
            index.manifests.client_hash = hasher.finalize_hex();
        });
    }

    TempDir site;
    TempDir game;
    test::TestRelease release;
    test::TestServer server { site.path() };
};

TEST_F(CheckSafetyTest, HashThatWalksOutOfTheTemporaryFolderIsRefusedAtItsLine)
{
    const auto& entry = release.entry("Maps/world.unr");
    // As long as a real hash, so that only its characters give it away; the
    // download would be .quorl_tmp/<hash>.zst.download, beside the game folder.
    std::string walk = "../../escaped";
    walk += std::string(entry.hash.size() - walk.size(), 'a');
    const auto escaped = game.path().parent_path() / (walk.substr(6) + ".zst.download");
    publish_manifest([&](std::string manifest) {
        manifest.replace(manifest.find(entry.hash), entry.hash.size(), walk);
        return manifest;
    });
    auto summary = run();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().chain(),
              "invalid manifest entry at line 2: manifest hashes must be 64-char BLAKE3 hex strings");
    EXPECT_TRUE(std::filesystem::is_empty(game.path()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(escaped)));
}

TEST_F(CheckSafetyTest, SecondRunOnTheSameFolderFailsAtOnce)
{
    {
        auto held = platform::FolderLock::try_acquire(game.path());
        ASSERT_TRUE(held && *held);
        auto summary = run();
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  "another check is running on the game folder " + platform::display(game.path()));
        // Nothing but the holder's lock (a file where the system locks no folders).
        for (const auto& item : std::filesystem::directory_iterator(game.path()))
            EXPECT_EQ(item.path().filename(), names::run_lock_file);
        EXPECT_TRUE(server.requests().empty());
    }
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
}

TEST_F(CheckSafetyTest, TemporaryFolderKeepsNothingOnceTheRunEnds)
{
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp"));

    // Every attempt at one object fails after its download: the run fails,
    // and what it downloaded goes with it.
    std::filesystem::remove(game / "Maps/world.unr");
    const auto& entry = release.entry("Maps/world.unr");
    write_file(site / entry.object, read_file(site / entry.object) + "tail");
    summary = run();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "failed to repair Maps/world.unr");
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp"));
    EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));
}

// A size of 2^63 bytes: the file and its decoded copy beside it come to 2^64
// and more, which a 64-bit sum would have taken for the few kilobytes left
// over, and let the object decode into the temporary folder up to that bound.
TEST_F(CheckSafetyTest, ManifestSizesBeyondCountingStopTheRunBeforeAnyDownload)
{
    const auto& entry = release.entry("Maps/world.unr");
    const auto line_start = fmt::format(R"("path":"{}","size":{})", entry.path, entry.size);
    publish_manifest([&](std::string manifest) {
        manifest.replace(manifest.find(line_start), line_start.size(),
                         fmt::format(R"("path":"{}","size":{})", entry.path, std::uint64_t { 1 } << 63));
        return manifest;
    });
    auto summary = run();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              fmt::format("not enough free disk space for the repair in {}: the manifest's sizes add up to more "
                          "than any disk holds",
                          platform::display(game.path())));
    for (const auto& request : server.requests())
        EXPECT_FALSE(request.starts_with("/versionado/")) << request;
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp"));
}

// A small volume of its own (a tmpfs, so root only): the run measures the
// repair against the free space before the first object is requested.
class SmallVolume {
public:
    explicit SmallVolume(const std::string& size)
    {
        const auto command = fmt::format("mount -t tmpfs -o size={} quorl-test {} 2>/dev/null", size,
                                         m_folder.path().string());
        m_mounted = std::system(command.c_str()) == 0;
    }
    ~SmallVolume()
    {
        if (m_mounted)
            (void)std::system(fmt::format("umount {}", m_folder.path().string()).c_str());
    }
    bool mounted() const { return m_mounted; }
    std::filesystem::path path() const { return m_folder.path(); }

private:
    TempDir m_folder;
    bool m_mounted = false;
};

TEST_F(CheckSafetyTest, RepairThatCannotFitIsRefusedBeforeAnyDownload)
{
    {
        SmallVolume full("2m");
        if (!full.mounted())
            GTEST_SKIP() << "mounting a tmpfs needs root (and a system that allows it)";
        // Both objects and their decoded files at once, plus the files, plus
        // both objects again as partial downloads kept for a later attempt:
        // 4 MB and the frames' few bytes, rounded up.
        auto summary = run_in(full.path());
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format("not enough free disk space for the repair in {}: it needs 5 MB, 2 MB are free",
                              platform::display(full.path())));
        for (const auto& request : server.requests())
            EXPECT_FALSE(request.starts_with("/versionado/")) << request;
        EXPECT_FALSE(std::filesystem::exists(full.path() / ".quorl_tmp"));
        EXPECT_FALSE(std::filesystem::exists(full.path() / "Maps"));
    }
    SmallVolume roomy("8m");
    auto summary = run_in(roomy.path());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 2u);
}

} // namespace
} // namespace quorl
