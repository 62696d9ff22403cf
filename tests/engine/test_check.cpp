#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "quorl/check.hpp"
#include "updater/repair.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;
using test::TestRelease;
using test::TestServer;
using test::write_file;

struct Recorder {
    std::mutex mutex;
    std::vector<ProgressEvent> events;

    ProgressCallback callback()
    {
        return std::make_shared<const std::function<void(ProgressEvent)>>([this](ProgressEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        });
    }
    std::vector<std::string> statuses()
    {
        std::vector<std::string> result;
        for (const auto& event : events)
            result.push_back(event.status);
        return result;
    }
    std::size_t count(const std::string& status)
    {
        return static_cast<std::size_t>(std::ranges::count(statuses(), status));
    }
};

class CheckTest : public ::testing::Test {
protected:
    CheckTest()
        : release(site.path())
    {
        release.add("system_en/l2.exe", test::random_bytes(300'000, 1));
        release.add("system_en/l2.ini", "[General]\nLanguage=en\n");
        release.add("Maps/world.unr", test::random_bytes(1'500'000, 2));
        release.add("Maps/empty.unr", "");
        release.add("Textures/a/b.utx", std::string(200'000, 'x'));
        release.add("Launcher-Secundario.exe", test::random_bytes(5000, 3));
        release.publish();
    }

    UpdateConfig config(bool full_check = true) const
    {
        auto config = UpdateConfig::create(game.path(), full_check);
        config.base_url = server.url();
        config.public_key_hex = release.public_key_hex();
        config.stall_timeout = std::chrono::seconds(2);
        return config;
    }

    Result<CheckSummary> run(UpdateConfig config)
    {
        Runtime runtime(4);
        return check_and_repair(runtime, std::move(config), recorder.callback());
    }

    void expect_installed() const
    {
        for (const auto& entry : release.client_entries()) {
            SCOPED_TRACE(entry.path);
            EXPECT_EQ(test::blake3_hex(read_file(game / entry.path)), entry.hash);
        }
    }

    bool manifest_requested() const
    {
        auto requests = server.requests();
        return std::ranges::find(requests, "/files_client.txt") != requests.end();
    }

    TempDir site;
    TempDir game;
    TestRelease release;
    TestServer server { site.path() };
    Recorder recorder;
};

TEST_F(CheckTest, InSyncReleaseScansTwiceAndHashesOnce)
{
    release.install(game.path());
    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(*summary, (CheckSummary { 6, 0, 0 }));

    auto statuses = recorder.statuses();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(recorder.events.front(), (ProgressEvent { "Baixando indice", std::nullopt, 0, 1 }));
    EXPECT_EQ(recorder.events[1], (ProgressEvent { "Baixando manifesto", "files_client.txt", 0, 1 }));
    EXPECT_EQ(recorder.events.back(), (ProgressEvent { "Cliente 1:1", std::nullopt, 6, 6 }));
    // Every file of the right size is hashed in the first scan; the second is
    // answered by the cache alone.
    EXPECT_EQ(recorder.count("Calculando hash"), 6u);
    auto second_scan = std::find(recorder.events.begin() + 3, recorder.events.end(),
                                 ProgressEvent { "Verificando arquivos", std::nullopt, 0, 6 });
    ASSERT_NE(second_scan, recorder.events.end());
    EXPECT_TRUE(std::none_of(second_scan, recorder.events.end(),
                             [](const auto& event) { return event.status == "Calculando hash"; }));
    for (const auto& event : recorder.events) {
        if (event.status == "Calculando hash") {
            EXPECT_EQ(event.current, event.total);
        }
    }
}

TEST_F(CheckTest, RepairsMissingShortAndAlteredFilesAndLeavesExtrasAlone)
{
    release.install(game.path());
    std::filesystem::remove(game / "Maps/world.unr");
    std::filesystem::resize_file(game / "system_en/l2.exe", 1000);
    auto altered = read_file(game / "Textures/a/b.utx");
    altered[100] = 'y';
    write_file(game / "Textures/a/b.utx", altered);
    std::filesystem::remove_all(game / "system_en"); // missing folders are created again
    write_file(game / "Maps/extra.unr", "mine");
    write_file(game / "notes.txt", "mine too");

    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    const auto expected_bytes = release.entry("Maps/world.unr").object_size + release.entry("system_en/l2.exe").object_size
        + release.entry("system_en/l2.ini").object_size + release.entry("Textures/a/b.utx").object_size;
    EXPECT_EQ(*summary, (CheckSummary { 6, 4, expected_bytes }));
    expect_installed();
    EXPECT_EQ(read_file(game / "Maps/extra.unr"), "mine");
    EXPECT_EQ(read_file(game / "notes.txt"), "mine too");
    EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));

    std::vector<std::uint64_t> repair_counts;
    for (const auto& event : recorder.events)
        if (event.status == "Reparando arquivos") {
            repair_counts.push_back(event.current);
            EXPECT_EQ(event.total, 4u);
        }
    EXPECT_EQ(repair_counts, (std::vector<std::uint64_t> { 1, 2, 3, 4 }));
}

TEST_F(CheckTest, QuickCheckReadsTheSystemManifestOnly)
{
    auto summary = run(config(false));
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(*summary, (CheckSummary { 2, 2, release.entry("system_en/l2.exe").object_size
                                                   + release.entry("system_en/l2.ini").object_size }));
    EXPECT_EQ(recorder.events[1].detail, "files_system.txt");
    EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));
}

TEST_F(CheckTest, PathFilterIgnoresAsciiCaseAndNothingElse)
{
    Runtime runtime(2);
    std::vector<std::string> upper { "LAUNCHER-SECUNDARIO.EXE" };
    auto summary = check_and_repair_paths(runtime, config(), recorder.callback(), upper);
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(*summary, (CheckSummary { 1, 1, release.entry("Launcher-Secundario.exe").object_size }));

    recorder.events.clear();
    std::vector<std::string> backslash { "system_en\\l2.exe" };
    summary = check_and_repair_paths(runtime, config(), recorder.callback(), backslash);
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(*summary, (CheckSummary { 0, 0, 0 }));
    EXPECT_EQ(recorder.statuses(), (std::vector<std::string> { "Baixando indice", "Baixando manifesto",
                                                               "Verificando arquivos", "Verificando arquivos",
                                                               "Cliente 1:1" }));
    EXPECT_EQ(recorder.events.back(), (ProgressEvent { "Cliente 1:1", std::nullopt, 0, 0 }));
    EXPECT_FALSE(std::filesystem::exists(game / "system_en"));
}

TEST_F(CheckTest, IndexRejectedBeforeTheManifestIsRequested)
{
    struct Case {
        const char* reason;
        std::function<void(TestRelease&, const TestServer&)> prepare;
        const char* message;
    };
    const Case cases[] = {
        { "schema 2", [](auto& r, auto&) { r.publish([](MainIndex& i) { i.schema = 2; }); },
          "unsupported manifest schema 2" },
        { "hash in capitals", [](auto& r, auto&) { r.publish([](MainIndex& i) { i.hash = "BLAKE3"; }); },
          "unsupported manifest format hash=BLAKE3 compression=zstd" },
        { "index changed after signing",
          [](auto& r, auto&) { write_file(r.site() / "files.txt", read_file(r.site() / "files.txt") + "\n"); },
          "files.txt signature verification failed" },
        { "signature missing", [](auto&, auto& s) { s.set_rules(R"([{"path": "/files.txt.sig", "action": "status:404"}])"); },
          nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        release.publish();
        server.set_rules("[]");
        server.clear_requests();
        c.prepare(release, server);
        auto summary = run(config());
        ASSERT_FALSE(summary);
        if (c.message)
            EXPECT_EQ(summary.error().message(), c.message);
        else
            EXPECT_NE(summary.error().message().find("404"), std::string::npos) << summary.error().chain();
        EXPECT_FALSE(manifest_requested());
        EXPECT_FALSE(std::filesystem::exists(game / ".quorl_cache.sqlite"));
    }
}

TEST_F(CheckTest, ManifestMustMatchItsSignedDigest)
{
    write_file(site / "files_client.txt", read_file(site / "files_client.txt") + "\n");
    auto summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "manifest size mismatch for files_client.txt");

    release.publish();
    auto manifest = read_file(site / "files_client.txt");
    manifest[manifest.find("Maps")] = 'N'; // same length, other content
    write_file(site / "files_client.txt", manifest);
    summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "manifest hash mismatch for files_client.txt");
    EXPECT_FALSE(std::filesystem::exists(game / "system_en"));
}

TEST_F(CheckTest, OlderIndexWithoutManifestDigestsIsAccepted)
{
    release.publish([](MainIndex& index) {
        index.manifests.client_size.reset();
        index.manifests.client_hash.reset();
        index.manifests.system_size.reset();
        index.manifests.system_hash.reset();
    });
    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 6u);
}

TEST_F(CheckTest, IndexBaseUrlMovesManifestsAndObjects)
{
    // Copied to a new folder: MinGW's std::filesystem::copy refuses an existing one.
    TempDir mirror_folder;
    auto mirror_site = mirror_folder / "site";
    std::filesystem::copy(site.path(), mirror_site, std::filesystem::copy_options::recursive);
    TestServer mirror(mirror_site);
    std::filesystem::remove(site / "files_client.txt");
    release.publish([&](MainIndex& index) { index.base_url = mirror.url(); });
    std::filesystem::remove_all(site / "versionado");

    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 6u);
    expect_installed();
}

TEST_F(CheckTest, FlakyObjectsAreRepairedWithinTheAttemptLimit)
{
    const auto& world = release.entry("Maps/world.unr");
    const auto& exe = release.entry("system_en/l2.exe");
    const auto& ini = release.entry("system_en/l2.ini");
    server.set_rules(fmt::format(R"([
        {{"path": "/{}", "action": "status:500", "times": 2}},
        {{"path": "/{}", "action": "truncate:100", "times": 1}},
        {{"path": "/{}", "action": "corrupt", "times": 1}}])",
                                 world.object, exe.object, ini.object));
    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 6u);
    expect_installed();
}

TEST_F(CheckTest, ObjectFailingThreeTimesEndsTheRunAndLeavesTheDestination)
{
    release.install(game.path());
    write_file(game / "Maps/world.unr", "old content");
    const auto& world = release.entry("Maps/world.unr");
    server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "corrupt"}}])", world.object));

    auto summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "failed to repair Maps/world.unr");
    ASSERT_NE(summary.error().cause(), nullptr);
    EXPECT_EQ(summary.error().cause()->message(), "downloaded object hash mismatch for Maps/world.unr");
    EXPECT_EQ(std::ranges::count(server.requests(), "/" + world.object), 3);
    EXPECT_EQ(read_file(game / "Maps/world.unr"), "old content");
    EXPECT_EQ(recorder.count("Cliente 1:1"), 0u);
}

TEST_F(CheckTest, StalledTransferFailsWithinTheStallTimeoutAndIsRetried)
{
    const auto& world = release.entry("Maps/world.unr");
    server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "stall", "times": 1}}])", world.object));
    auto started = std::chrono::steady_clock::now();
    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    // The time-out is 2 s; curl's averaged low-speed check alone took 7 s here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(std::ranges::count(server.requests(), "/" + world.object), 2);
    expect_installed();
}

TEST_F(CheckTest, UnreachableSiteFailsWithTheTransportError)
{
    auto unreachable = config();
    unreachable.base_url = "http://127.0.0.1:9/";
    auto summary = run(unreachable);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "request to http://127.0.0.1:9/files.txt failed");
    EXPECT_EQ(recorder.statuses(), (std::vector<std::string> { "Baixando indice" }));
}

// repair_one on its own: the checks between download and install.
class RepairOneTest : public CheckTest {
protected:
    Result<std::uint64_t> repair(const ManifestEntry& entry)
    {
        auto client = HttpClient::create({});
        EXPECT_TRUE(client);
        return repair_one(**client, game.path(), server.url(), entry);
    }
};

TEST_F(RepairOneTest, EachVerificationHasItsMessage)
{
    const auto& good = release.entry("Maps/world.unr");
    struct Case {
        const char* reason;
        std::function<void(ManifestEntry&)> edit;
        const char* rules;
        std::string message;
    };
    const Case cases[] = {
        { "truncated transfer", {}, "truncate:1000",
          fmt::format("downloaded object size mismatch for Maps/world.unr: got 1000, expected {}", good.object_size) },
        { "corrupt object", {}, "corrupt", "downloaded object hash mismatch for Maps/world.unr" },
        { "decodes to other content", [](auto& e) { e.hash = std::string(64, 'a'); }, nullptr,
          "decoded file hash mismatch for Maps/world.unr" },
        { "decodes to more than promised", [](auto& e) { e.size -= 1; }, nullptr,
          "decoded file hash mismatch for Maps/world.unr" },
        { "decodes to less than promised", [](auto& e) { e.size += 1; }, nullptr,
          "decoded file size mismatch for Maps/world.unr" },
        { "not a zstd frame",
          [&](auto& e) {
              auto bytes = std::string("not zstd");
              write_file(site / "versionado/zz/junk.zst", bytes);
              e.object = "versionado/zz/junk.zst";
              e.object_size = bytes.size();
              e.object_hash = test::blake3_hex(bytes);
          },
          nullptr, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ManifestEntry entry = good;
        if (c.edit)
            c.edit(entry);
        server.set_rules(c.rules ? fmt::format(R"([{{"path": "/{}", "action": "{}"}}])", entry.object, c.rules)
                                 : std::string("[]"));
        auto received = repair(entry);
        ASSERT_FALSE(received);
        if (!c.message.empty())
            EXPECT_EQ(received.error().message(), c.message);
        else
            EXPECT_NE(received.error().message().find("zstd"), std::string::npos) << received.error().chain();
        EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));
    }
}

TEST_F(RepairOneTest, ErrorStatusCreatesNoDownloadFile)
{
    const auto& entry = release.entry("Maps/world.unr");
    server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "status:404"}}])", entry.object));
    auto received = repair(entry);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().message(), fmt::format("HTTP status 404 for {}{}", server.url(), entry.object));
    EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));
}

TEST(ReplaceFileAtomic, ReplacesOrExplains)
{
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    ASSERT_TRUE(replace_file_atomic(dir / "new", dir / "old"));
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    auto missing = replace_file_atomic(dir / "absent", dir / "old");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("failed to atomically replace {} with {}", (dir / "old").string(), (dir / "absent").string()));
    EXPECT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(read_file(dir / "old"), "new");
}

} // namespace
} // namespace quorl
