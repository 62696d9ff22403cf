#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ranges>

#include "quorl/check.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;
using test::TestRelease;
using test::TestServer;

// Nothing listens there: the connection is refused.
constexpr const char* dead_mirror = "http://127.0.0.1:9/";

// A site whose index lists two mirrors. The site itself serves the index and
// its signature only, so every later transfer must come from a mirror; the
// first mirror is broken in some way, the second holds the release.
class MirrorTest : public ::testing::Test {
protected:
    MirrorTest()
        : release(site.path())
    {
        release.add("system_en/l2.exe", test::random_bytes(300'000, 1));
        release.add("system_en/l2.ini", "[General]\nLanguage=en\n");
        release.add("Maps/world.unr", test::random_bytes(900'000, 2));
        release.add("Textures/a/b.utx", std::string(200'000, 'x'));
        release.add("Launcher-Secundario.exe", test::random_bytes(5000, 3));
    }

    // Publishes with these mirrors, copies the tree to both mirror folders,
    // and leaves the site only what names and signs the release.
    void publish(const std::vector<std::string>& mirrors)
    {
        release.publish([&](MainIndex& index) { index.mirrors = mirrors; });
        for (const auto* folder : { &first_folder, &second_folder })
            for (const auto& item : std::filesystem::directory_iterator(site.path()))
                std::filesystem::copy(item.path(), folder->path() / item.path().filename(),
                                      std::filesystem::copy_options::recursive);
        for (const auto& item : std::filesystem::directory_iterator(site.path()))
            if (item.path().filename() != "files.txt" && item.path().filename() != "files.txt.sig")
                std::filesystem::remove_all(item.path());
    }

    Result<CheckSummary> run(const std::filesystem::path& game_root, std::size_t concurrency = 4)
    {
        auto config = UpdateConfig::create(game_root, true);
        config.base_url = server.url();
        config.public_key_hex = release.public_key_hex();
        config.stall_timeout = std::chrono::seconds(2);
        config.concurrency = concurrency;
        Runtime runtime(4);
        return check_and_repair(runtime, std::move(config), {});
    }

    void expect_installed(const std::filesystem::path& game_root) const
    {
        for (const auto& entry : release.client_entries()) {
            SCOPED_TRACE(entry.path);
            EXPECT_EQ(test::blake3_hex(read_file(game_root / entry.path)), entry.hash);
        }
    }

    std::size_t object_requests(const TestServer& place) const
    {
        return static_cast<std::size_t>(std::ranges::count_if(
            place.requests(), [](const std::string& path) { return path.starts_with("/versionado/"); }));
    }

    TempDir site;
    TempDir first_folder;
    TempDir second_folder;
    TempDir game;
    TestRelease release;
    TestServer server { site.path() };
    TestServer first { first_folder.path() };
    TestServer second { second_folder.path() };
};

TEST_F(MirrorTest, EachBrokenMirrorFallsThroughToAGoodOne)
{
    struct Case {
        const char* reason;
        // Every request to the first mirror meets this; none: it is dead.
        std::optional<const char*> action;
    };
    const Case cases[] = {
        { "dead", std::nullopt },
        { "stalling", "stall" },
        { "hostile: altered bytes", "corrupt" },
        { "hostile: more bytes than promised", "pad:5000" },
        { "hostile: a web page for every file", "html" },
        { "withholding", "status:404" },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        TempDir game_case;
        for (const auto* folder : { &first_folder, &second_folder })
            for (const auto& item : std::filesystem::directory_iterator(folder->path()))
                std::filesystem::remove_all(item.path());
        first.set_rules(test_case.action ? fmt::format(R"([{{"path": "*", "action": "{}"}}])", *test_case.action)
                                         : "[]");
        publish({ test_case.action ? first.url() : dead_mirror, second.url() });

        auto summary = run(game_case.path());
        ASSERT_TRUE(summary) << summary.error().chain();
        EXPECT_EQ(summary->files_repaired, release.client_entries().size());
        expect_installed(game_case.path());
        first.set_rules("[]");
    }
}

// A mirror missing some files serves the others, until the first it lacks:
// from then on it is tried last, and the run asks it for nothing more.
TEST_F(MirrorTest, AMirrorThatFailedIsTriedLast)
{
    publish({ first.url(), second.url() });
    const auto& world = release.entry("Maps/world.unr");
    std::filesystem::remove(first_folder / world.object);

    auto summary = run(game.path(), 1);
    ASSERT_TRUE(summary) << summary.error().chain();
    expect_installed(game.path());
    // The site failed the manifest, and was asked for no object after it.
    EXPECT_EQ(object_requests(server), 0u);
    const auto asked_first = first.requests();
    ASSERT_FALSE(asked_first.empty());
    EXPECT_EQ(asked_first.back(), "/" + world.object);
    EXPECT_EQ(object_requests(first) + object_requests(second), release.client_entries().size() + 1);
}

TEST_F(MirrorTest, EveryPlaceFailingEndsTheRunWithTheLastOnesError)
{
    publish({ dead_mirror, second.url() });
    const auto& world = release.entry("Maps/world.unr");
    std::filesystem::remove(second_folder / world.object);

    auto summary = run(game.path());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "failed to repair Maps/world.unr");
    // Each failed place goes last, so the attempts meet them in turn; the
    // error is the transfer's own, naming where it was last asked for.
    const auto chain = summary.error().chain();
    const auto failed_at = [&](const std::string& place) {
        return fmt::format("failed to repair Maps/world.unr: {} failed at all 3 places, the last {}: ", world.object,
                           place);
    };
    const std::vector<std::string> last_errors {
        failed_at(server.url()) + "HTTP status 404 for " + server.url() + world.object,
        failed_at(second.url()) + "HTTP status 404 for " + second.url() + world.object,
        failed_at(dead_mirror) + fmt::format("request to {}{} failed", dead_mirror, world.object),
    };
    EXPECT_TRUE(std::ranges::any_of(last_errors, [&](const std::string& error) { return chain.starts_with(error); }))
        << chain;
    EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));
}

// A manifest the index does not pin is taken from the site alone: a mirror
// serving its own would decide what is installed.
TEST_F(MirrorTest, AnUnpinnedManifestComesFromTheSiteAlone)
{
    TempDir other_folder;
    TestRelease other(other_folder.path());
    other.add("system_en/l2.exe", "not the operator's program");
    other.publish();
    release.publish([&](MainIndex& index) {
        index.mirrors = { first.url() };
        index.manifests.client_size.reset();
        index.manifests.client_hash.reset();
    });
    std::filesystem::copy(other_folder.path(), first_folder.path(), std::filesystem::copy_options::recursive);
    server.set_rules(R"([{"path": "/files_client.txt", "action": "status:503", "times": 1}])");

    auto config = UpdateConfig::create(game.path(), true);
    config.base_url = server.url();
    config.public_key_hex = release.public_key_hex();
    config.accept_unpinned_manifests = true;
    Runtime runtime(4);
    auto summary = check_and_repair(runtime, std::move(config), {});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().chain(), "HTTP status 503 for " + server.url() + "files_client.txt");
    EXPECT_TRUE(first.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(game / "system_en/l2.exe"));
}

// A partial one place left is continued at the next. When the file the two
// make fails its digest, nobody can tell whose bytes were wrong: the place
// that sent the rest is asked for the whole file, and only its own failure
// charges it. A hostile mirror can then only withhold, never spoil the
// site's honest answer.
TEST_F(MirrorTest, AFileJoinedFromTwoPlacesIsFetchedWholeBeforeAnybodyIsCharged)
{
    const auto& world_path = "Maps/world.unr";
    struct Case {
        const char* reason;
        // The mirror's object is other bytes of the same length.
        bool mirror_lies;
        // It cuts its answer short at half the object: every time, or once.
        bool mirror_cuts_once;
        // What the site does after its one 503.
        std::optional<std::string> site_action;
        std::size_t site_requests;
        std::size_t mirror_requests;
    };
    const Case cases[] = {
        { "the mirror sends wrong bytes and closes, the site the right rest", true, false, std::nullopt, 3, 1 },
        { "the mirror sends right bytes and closes, the site a wrong rest and a wrong whole", false, true, "corrupt",
          3, 2 },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        TempDir game_case;
        std::filesystem::remove_all(first_folder.path());
        release.publish([&](MainIndex& index) { index.mirrors = { first.url() }; });
        std::filesystem::copy(site.path(), first_folder.path(), std::filesystem::copy_options::recursive);
        const auto& world = release.entry(world_path);
        if (test_case.mirror_lies)
            test::write_file(first_folder / world.object, test::random_bytes(world.object_size, 77));
        const auto half = world.object_size / 2;
        first.set_rules(fmt::format(R"([{{"path": "/{}", "action": "truncate:{}"{}}}])", world.object, half,
                                    test_case.mirror_cuts_once ? R"(, "times": 1)" : ""));
        std::string site_rules = fmt::format(R"({{"path": "/{}", "action": "status:503", "times": 1}})", world.object);
        if (test_case.site_action)
            site_rules += fmt::format(R"(, {{"path": "/{}", "action": "{}"}})", world.object, *test_case.site_action);
        server.set_rules("[" + site_rules + "]");
        server.clear_requests();
        first.clear_requests();

        auto summary = run(game_case.path(), 1);
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_installed(game_case.path());
        EXPECT_EQ(std::ranges::count(server.requests(), "/" + world.object), test_case.site_requests);
        EXPECT_EQ(std::ranges::count(first.requests(), "/" + world.object), test_case.mirror_requests);
        EXPECT_EQ(server.range_requests(), std::vector<std::string> { fmt::format("/{} bytes={}-", world.object, half) });
        server.set_rules("[]");
        first.set_rules("[]");
    }
}

// A place that sends a byte now and then, each well inside the stall
// time-out, is left as one that stalls: for the next place, or, where there
// is none, as a failed attempt.
TEST_F(MirrorTest, APlaceThatTricklesIsLeft)
{
    TempDir elsewhere;
    TestServer trickler { elsewhere.path() };
    trickler.set_rules(R"([{"path": "*", "action": "trickle:0.5"}])");
    struct Case {
        const char* reason;
        // What the site does with one object's request.
        std::string action;
        bool mirrored;
    };
    const Case cases[] = {
        { "the site trickles, a mirror holds the release", "trickle:0.5", true },
        { "the site redirects to a place that trickles", "redirect:" + trickler.url() + "object", true },
        { "the site trickles and is the only place", "trickle:0.5", false },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        TempDir game_case;
        std::filesystem::remove_all(first_folder.path());
        release.publish([&](MainIndex& index) {
            if (test_case.mirrored)
                index.mirrors = { first.url() };
        });
        std::filesystem::copy(site.path(), first_folder.path(), std::filesystem::copy_options::recursive);
        const auto& world = release.entry("Maps/world.unr");
        std::filesystem::copy_file(site / world.object, elsewhere / "object",
                                   std::filesystem::copy_options::overwrite_existing);
        server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "{}"}}])", world.object, test_case.action));
        first.clear_requests();

        auto summary = run(game_case.path());
        if (test_case.mirrored) {
            ASSERT_TRUE(summary) << summary.error().chain();
            expect_installed(game_case.path());
            EXPECT_EQ(first.requests(), std::vector<std::string> { "/" + world.object });
        } else {
            ASSERT_FALSE(summary);
            const auto chain = summary.error().chain();
            const auto failed = fmt::format("failed to repair Maps/world.unr: request to {}{} failed: too slow: ",
                                            server.url(), world.object);
            EXPECT_TRUE(chain.starts_with(failed)) << chain;
            EXPECT_TRUE(chain.ends_with(" bytes received in 2 seconds")) << chain;
        }
    }
}

// The site is tried first for every file; mirrors only when it fails.
TEST_F(MirrorTest, AWorkingSiteLeavesTheMirrorsAlone)
{
    release.publish([&](MainIndex& index) { index.mirrors = { first.url(), second.url() }; });

    auto summary = run(game.path());
    ASSERT_TRUE(summary) << summary.error().chain();
    expect_installed(game.path());
    EXPECT_TRUE(first.requests().empty());
    EXPECT_TRUE(second.requests().empty());
}

} // namespace
} // namespace quorl
