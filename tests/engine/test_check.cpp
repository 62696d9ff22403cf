#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <ranges>

#include "quorl/check.hpp"
#include "quorl/release_names.hpp"
#include "quorl/status.hpp"
#include "updater/download_in_memory.hpp"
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
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp")); // removed when the run ends

    std::vector<std::uint64_t> repair_counts;
    for (const auto& event : recorder.events)
        if (event.status == "Reparando arquivos") {
            repair_counts.push_back(event.current);
            EXPECT_EQ(event.total, 4u);
        }
    // A slow repair also gets the periodic report, which repeats the count
    // so far (0 before the first): only the count's steps are fixed.
    EXPECT_TRUE(std::ranges::is_sorted(repair_counts));
    const auto [repeats, end] = std::ranges::unique(repair_counts);
    repair_counts.erase(repeats, end);
    std::erase(repair_counts, 0u);
    EXPECT_EQ(repair_counts, (std::vector<std::uint64_t> { 1, 2, 3, 4 }));
}

TEST_F(CheckTest, WhatAKilledRunLeftIsNotTakenForThisRunsOwn)
{
    release.install(game.path());
    const auto& world = release.entry("Maps/world.unr");
    std::filesystem::remove(game / world.path);
    // A partial download of other bytes than the object's start: continued,
    // it would fail its hash and cost the file a second attempt.
    write_file(game / ".quorl_tmp" / (world.hash + ".zst.download"), std::string(1000, 'k'));

    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(*summary, (CheckSummary { 6, 1, world.object_size }));
    expect_installed();
    EXPECT_EQ(std::ranges::count(server.requests(), "/" + world.object), 1);
    for (const auto& event : recorder.events)
        EXPECT_LE(event.bytes_done, event.bytes_total) << event.status;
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
          "the site serves neither files.txt.signatures nor files.txt.sig" },
        // Anyone could replay an older signed index without pins and serve any manifest.
        { "manifest not pinned",
          [](auto& r, auto&) { r.publish([](MainIndex& i) { i.manifests.client_hash.reset(); }); },
          "the signed index does not give the size and hash of manifest files_client.txt: refusing an unpinned "
          "manifest" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        release.publish();
        server.set_rules("[]");
        server.clear_requests();
        c.prepare(release, server);
        auto summary = run(config());
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), c.message);
        EXPECT_FALSE(manifest_requested());
        EXPECT_FALSE(std::filesystem::exists(game / ".quorl_cache.sqlite"));
    }
}

// While a release is uploaded the site may serve one release's index beside
// the other's signature: the pair is read again, twice at most.
TEST_F(CheckTest, IndexAndSignatureOfTwoReleasesAreReadAgainAsAPair)
{
    release.install(game.path());
    auto signature_requests = [&] { return std::ranges::count(server.requests(), "/files.txt.sig"); };
    // Well-formed, and no signature of this index.
    write_file(site / "other.sig", std::string(128, '0'));

    server.set_rules(R"([{"path": "/files.txt.sig", "action": "replace:other.sig", "times": 2}])");
    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 0u);
    EXPECT_EQ(signature_requests(), 3);

    server.clear_requests();
    server.set_rules(R"([{"path": "/files.txt.sig", "action": "replace:other.sig"}])");
    summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "files.txt signature verification failed");
    EXPECT_EQ(signature_requests(), 3);
    // Each time once more at once, in case the signature was the newer one.
    EXPECT_EQ(std::ranges::count(server.requests(), "/files.txt"), 6);
    EXPECT_FALSE(manifest_requested());
}

// A player may read the index of the release the site is switching away
// from, whose manifest it no longer has: the index is read again, and the
// run goes on with the release the site now serves.
TEST_F(CheckTest, AnIndexNamingWhatTheSiteNoLongerHasIsReadAgain)
{
    TempDir earlier_site;
    TestRelease earlier(earlier_site.path());
    earlier.add("Maps/world.unr", "the earlier world");
    earlier.publish([](MainIndex& index) { index.build_id = "20261214-000000"; });
    std::filesystem::create_directory(site / "earlier");
    for (const char* name : { "files.txt", "files.txt.sig" })
        std::filesystem::copy_file(earlier_site / name, site / "earlier" / name);
    server.set_rules(R"([{"path": "/files.txt", "action": "replace:earlier/files.txt", "times": 1},
                         {"path": "/files.txt.sig", "action": "replace:earlier/files.txt.sig", "times": 1}])");

    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_checked, 6u);
    expect_installed();
    EXPECT_EQ(std::ranges::count(server.requests(), "/files.txt"), 2);
}

// A run that fails against a release reads the index again, and may meet
// an earlier one there (a CDN node that has not seen the upload yet): going
// on with it would roll back files the player already has. Only a later
// release gets the run's second go.
TEST_F(CheckTest, AnIndexReadAgainIsTakenOnlyForALaterRelease)
{
    // The same client but for its settings, its objects in a folder of its own.
    TestRelease other(site / "other");
    other.add("system_en/l2.exe", test::random_bytes(300'000, 1));
    other.add("system_en/l2.ini", "[General]\nLanguage=pt\n");
    other.add("Maps/world.unr", test::random_bytes(1'500'000, 2));
    // The run's own release lacks the object of the one file it must repair.
    const auto& world = release.entry("Maps/world.unr");
    std::filesystem::remove(site / world.object);
    struct Case {
        const char* reason;
        const char* build_id;
        bool taken;
    };
    const Case cases[] = {
        { "an earlier release", "20261214-235959", false },
        { "another release of the same second", "20261215-000000", false },
        { "a build stamp of another form", "build 8", false },
        { "a later release", "20261215-000001", true },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        other.publish([&](MainIndex& index) {
            index.build_id = test_case.build_id;
            index.base_url = server.url() + "other/";
        });
        release.install(game.path());
        write_file(game / "Maps/world.unr", "damaged");
        // The first read of the pair is the run's own release; every later
        // one, the other.
        server.set_rules(R"([{"path": "/files.txt", "action": "replace:files.txt", "times": 1},
                             {"path": "/files.txt", "action": "replace:other/files.txt"},
                             {"path": "/files.txt.sig", "action": "replace:files.txt.sig", "times": 1},
                             {"path": "/files.txt.sig", "action": "replace:other/files.txt.sig"}])");

        auto summary = run(config());
        const auto settings = read_file(game / "system_en/l2.ini");
        if (test_case.taken) {
            ASSERT_TRUE(summary) << summary.error().chain();
            EXPECT_EQ(settings, "[General]\nLanguage=pt\n");
            EXPECT_EQ(test::blake3_hex(read_file(game / "Maps/world.unr")), world.hash);
        } else {
            ASSERT_FALSE(summary);
            EXPECT_EQ(summary.error().message(), "failed to repair Maps/world.unr");
            EXPECT_EQ(settings, "[General]\nLanguage=en\n");
            EXPECT_EQ(read_file(game / "Maps/world.unr"), "damaged");
        }
    }
}

TEST_F(CheckTest, ManifestMustMatchItsSignedDigest)
{
    write_file(site / "files_client.txt", read_file(site / "files_client.txt") + "\n");
    auto summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "manifest size mismatch for files_client.txt");
    // A refused release leaves the game folder as it was: no cache either.
    EXPECT_TRUE(std::filesystem::is_empty(game.path()));

    release.publish();
    auto manifest = read_file(site / "files_client.txt");
    manifest[manifest.find("Maps")] = 'N'; // same length, other content
    write_file(site / "files_client.txt", manifest);
    summary = run(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "manifest hash mismatch for files_client.txt");
    EXPECT_FALSE(std::filesystem::exists(game / "system_en"));
}

TEST_F(CheckTest, OlderIndexWithoutManifestDigestsIsAcceptedOnlyWhenAskedFor)
{
    release.publish([](MainIndex& index) {
        index.manifests.client_size.reset();
        index.manifests.client_hash.reset();
        index.manifests.system_size.reset();
        index.manifests.system_hash.reset();
    });
    auto refused = run(config());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(manifest_requested());

    auto accepting = config();
    accepting.accept_unpinned_manifests = true;
    auto summary = run(accepting);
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

// A transfer cut short goes on from where it stopped on the next attempt,
// whatever the server then makes of the range; the object is verified whole.
// The summary counts every byte received, those thrown away too: it tells
// what the run cost the player. The kept part is dropped only when the
// server answers with something other than the rest: a range request that
// fails on the way (an error status, a dropped connection, a stall) keeps
// it for the attempt after.
TEST_F(CheckTest, TransferCutShortIsResumedOnTheNextAttempt)
{
    const auto& world = release.entry("Maps/world.unr");
    const auto object = "/" + world.object;
    const auto cut = world.object_size / 2;
    const auto truncate = fmt::format(R"({{"path": "{}", "action": "truncate:{}", "times": 1}})", object, cut);
    const auto range = fmt::format("{} bytes={}-", object, cut);
    std::uint64_t object_bytes = 0;
    for (const auto& entry : release.client_entries())
        object_bytes += entry.object_size;

    struct Case {
        const char* reason;
        std::string then; // the rule for the requests after the cut
        std::vector<std::string> ranges;
        long object_requests;
        // Bytes received beyond the objects': those of dropped parts.
        std::uint64_t thrown_away;
    };
    const Case cases[] = {
        { "the server sends the rest", "", { range }, 2, 0 },
        { "the server sends the whole object instead", "no_ranges", { range }, 2, cut },
        // Not taken: fetched again from its start within the same attempt.
        { "the server sends another part", "wrong_range", { range }, 3, cut },
        // Never continued once refused: the third attempt starts it again.
        { "the rest fails the object's check", "corrupt", { range }, 3, world.object_size },
        { "the server has no such range", "status:416", { range }, 3, cut },
        { "the range request meets a failing server", "status:503", { range, range }, 3, 0 },
        { "the range request's connection drops inside the headers", "headers_cut", { range, range }, 3, 0 },
        { "the range request stalls before its first byte", "stall_after:0", { range, range }, 3, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.path());
        recorder.events.clear();
        server.clear_requests();
        server.set_rules(c.then.empty() ? "[" + truncate + "]"
                                        : fmt::format(R"([{}, {{"path": "{}", "action": "{}", "times": 1}}])",
                                                      truncate, object, c.then));
        auto summary = run(config());
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_installed();
        EXPECT_EQ(summary->bytes_downloaded, object_bytes + c.thrown_away);
        EXPECT_EQ(server.range_requests(), c.ranges);
        EXPECT_EQ(std::ranges::count(server.requests(), object), c.object_requests);
        auto last_repair = std::ranges::find(recorder.events | std::views::reverse, std::string(status::repairing_files),
                                             &ProgressEvent::status);
        ASSERT_NE(last_repair, (recorder.events | std::views::reverse).end());
        EXPECT_EQ(last_repair->bytes_done, object_bytes);
        EXPECT_EQ(last_repair->bytes_total, object_bytes);
    }
}

// The cap holds for the transfers together, however small their files: 2 MB
// in eight files at 1 MB/s take two seconds with four transfers at once,
// where each transfer held to the cap alone would take half of one, and no
// cap a hundredth.
TEST_F(CheckTest, DownloadRateLimitHoldsForTheTransfersTogether)
{
    TempDir small_site;
    TestRelease small(small_site.path());
    for (int i = 0; i < 8; ++i)
        small.add(fmt::format("Maps/part{}.unr", i), test::random_bytes(250'000, 20 + i));
    small.publish();
    TestServer small_server(small_site.path());
    auto limited = config();
    limited.base_url = small_server.url();
    limited.public_key_hex = small.public_key_hex();
    limited.concurrency = 4;
    limited.max_download_rate = 1'000'000;
    const auto started = std::chrono::steady_clock::now();
    auto summary = run(limited);
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(summary->files_repaired, 8u);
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
    Result<Repaired> repair(const ManifestEntry& entry)
    {
        auto client = HttpClient::create({ .allow_plain_http = true });
        EXPECT_TRUE(client);
        Mirrors sources(server.url());
        return repair_one(**client, sources, game.path(), entry);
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
        // What the attempt leaves in the temporary folder: a partial download
        // for the next attempt to continue, or nothing.
        bool leaves_partial = false;
    };
    const Case cases[] = {
        { "truncated transfer", {}, "truncate:1000",
          fmt::format("downloaded object size mismatch for Maps/world.unr: got 1000, expected {}", good.object_size),
          true },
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
        std::vector<std::string> left;
        for (const auto& item : std::filesystem::directory_iterator(game / ".quorl_tmp"))
            left.push_back(item.path().filename().string());
        EXPECT_EQ(left, c.leaves_partial ? std::vector<std::string> { entry.hash + ".zst.download" }
                                         : std::vector<std::string> {});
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

// A size mismatch past the object's size, whose count depends on how the
// bytes came in reads: `expected` holds "{got}" for it. The count must be past
// `size` by no more than one read of the client (256 KiB): the transfer
// stopped at the read that crossed it.
void expect_stopped_past(const std::string& actual, const std::string& expected, std::uint64_t size)
{
    const auto at = expected.find("{got}");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(actual.substr(0, at), expected.substr(0, at));
    std::uint64_t got = 0;
    ASSERT_EQ(std::from_chars(actual.data() + at, actual.data() + actual.size(), got).ec, std::errc());
    EXPECT_EQ(actual, expected.substr(0, at) + std::to_string(got) + expected.substr(at + 5));
    EXPECT_GT(got, size);
    EXPECT_LE(got, size + (256u << 10));
}

// The game folder as a player sees it: every path and the digest of every
// file, apart from the engine's own temporary folder and hash cache (the cache
// is written once a manifest is accepted).
std::map<std::string, std::string> game_folder_tree(const std::filesystem::path& root)
{
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const auto relative = it->path().lexically_relative(root).generic_string();
        if (relative == names::temporary_folder) {
            it.disable_recursion_pending();
            continue;
        }
        if (relative != names::hash_cache_file)
            tree[relative] = it->is_directory() ? "folder" : test::blake3_hex(read_file(it->path()));
    }
    return tree;
}

std::string rule(const std::string& path, const std::string& action)
{
    return fmt::format(R"([{{"path": "{}", "action": "{}"}}])", path, action);
}

TEST_F(RepairOneTest, ObjectTransferEndsAtTheObjectsSize)
{
    const auto& entry = release.entry("Maps/world.unr");
    const auto size = entry.object_size;
    const auto mismatch = fmt::format("downloaded object size mismatch for Maps/world.unr: got {{}}, expected {}", size);
    struct Case {
        const char* reason;
        const char* action;
        std::string error; // chain; "{got}": see expect_stopped_past
    };
    const Case cases[] = {
        { "declares more than the object's size", "pad:1",
          fmt::format(fmt::runtime(mismatch), 0) + fmt::format(": the response declares {} bytes", size + 1) },
        { "sends more than the object's size, chunked", "pad_chunked:1", fmt::format(fmt::runtime(mismatch), "{got}") },
        { "never ends", "endless", fmt::format(fmt::runtime(mismatch), "{got}") },
        { "chunked body cut short", "chunked_truncate:1000",
          fmt::format(fmt::runtime(mismatch), 1000)
              + fmt::format(": request to {}{} failed: transfer closed with outstanding read data remaining",
                            server.url(), entry.object) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove_all(game / ".quorl_tmp");
        server.set_rules(rule("/" + entry.object, c.action));
        auto received = repair(entry);
        ASSERT_FALSE(received);
        if (c.error.find("{got}") != std::string::npos)
            expect_stopped_past(received.error().chain(), c.error, size);
        else
            EXPECT_EQ(received.error().chain(), c.error);
        // Never more than the object on the disk.
        for (const auto& file : std::filesystem::directory_iterator(game / ".quorl_tmp"))
            EXPECT_LE(file.file_size(), size) << file.path();
        EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));
    }
}

// An object small enough to be held in memory (Launcher-Secundario.exe's) is
// held to the same checks as one fetched into a file, with the same words,
// and leaves nothing after a failure, not even a partial for the next
// attempt, which starts again and repairs it. The meter gives back the bytes
// a failed attempt held.
TEST_F(RepairOneTest, SmallObjectFailingACheckLeavesNothingAndTheNextAttemptRepairsIt)
{
    const auto& good = release.entry("Launcher-Secundario.exe");
    ASSERT_LE(good.object_size, in_memory_object_limit);
    const auto size = good.object_size;
    const auto mismatch =
        fmt::format("downloaded object size mismatch for Launcher-Secundario.exe: got {{}}, expected {}", size);
    const auto request = fmt::format("request to {}{} failed: ", server.url(), good.object);
    struct Case {
        const char* reason;
        const char* action; // none: served as published
        std::function<void(ManifestEntry&)> edit;
        std::string error; // chain, or its first line when it ends with ": "; "{got}": see expect_stopped_past
    };
    const Case cases[] = {
        { "declares more than the object's size", "pad:1", {},
          fmt::format(fmt::runtime(mismatch), 0) + fmt::format(": the response declares {} bytes", size + 1) },
        { "sends more than the object's size, chunked", "pad_chunked:1", {},
          fmt::format(fmt::runtime(mismatch), "{got}") },
        { "never ends", "endless", {}, fmt::format(fmt::runtime(mismatch), "{got}") },
        { "cut short", "truncate:1000", {}, fmt::format(fmt::runtime(mismatch), 1000) + ": " },
        { "chunked body cut short", "chunked_truncate:1000", {},
          fmt::format(fmt::runtime(mismatch), 1000) + ": " + request
              + "transfer closed with outstanding read data remaining" },
        { "wrong bytes", "corrupt", {}, "downloaded object hash mismatch for Launcher-Secundario.exe" },
        { "error status", "status:500", {}, fmt::format("HTTP status 500 for {}{}", server.url(), good.object) },
        { "decodes to other content", nullptr, [](auto& e) { e.hash = std::string(64, 'a'); },
          "decoded file hash mismatch for Launcher-Secundario.exe" },
        // The decoder's limit is the file's size: it stops one byte short.
        { "decodes to more than promised", nullptr, [](auto& e) { e.size -= 1; },
          "decoded file hash mismatch for Launcher-Secundario.exe" },
        { "decodes to less than promised", nullptr, [](auto& e) { e.size += 1; },
          "decoded file size mismatch for Launcher-Secundario.exe" },
    };
    auto client = HttpClient::create({ .allow_plain_http = true });
    ASSERT_TRUE(client);
    const auto destination = game / "Launcher-Secundario.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove(destination);
        ManifestEntry entry = good;
        if (c.edit)
            c.edit(entry);
        server.set_rules(c.action ? rule("/" + entry.object, c.action) : "[]");
        Mirrors sources(server.url());
        TransferMeter meter;
        auto failed = repair_one(**client, sources, game.path(), entry, nullptr, nullptr, &meter);
        ASSERT_FALSE(failed);
        const auto chain = failed.error().chain();
        if (c.error.find("{got}") != std::string::npos)
            expect_stopped_past(chain, c.error, size);
        else if (c.error.ends_with(": "))
            EXPECT_EQ(chain.substr(0, c.error.size()), c.error) << chain;
        else
            EXPECT_EQ(chain, c.error);
        EXPECT_FALSE(std::filesystem::exists(destination));
        EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));
        EXPECT_EQ(meter.done.load(), 0u);

        server.set_rules("[]");
        auto repaired = repair_one(**client, sources, game.path(), good, nullptr, nullptr, &meter);
        ASSERT_TRUE(repaired) << repaired.error().chain();
        EXPECT_EQ(test::blake3_hex(read_file(destination)), good.hash);
        EXPECT_EQ(meter.done.load(), size);
        EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));
    }
}

// A place that sends a small object's bytes wrong goes last and the next
// place repairs the file; a cancelled repair asks no other place.
TEST_F(RepairOneTest, SmallObjectFromAHostilePlaceIsTakenFromTheNextOne)
{
    const auto& entry = release.entry("Launcher-Secundario.exe");
    TempDir mirror_folder;
    const auto mirror_site = mirror_folder / "site";
    std::filesystem::copy(site.path(), mirror_site, std::filesystem::copy_options::recursive);
    TestServer mirror(mirror_site);
    auto client = HttpClient::create({ .allow_plain_http = true });
    ASSERT_TRUE(client);
    const auto destination = game / "Launcher-Secundario.exe";
    for (const auto* action : { "corrupt", "pad_chunked:1", "truncate:1000", "endless", "status:404" }) {
        SCOPED_TRACE(action);
        std::filesystem::remove(destination);
        server.set_rules(rule("/" + entry.object, action));
        mirror.clear_requests();
        Mirrors sources(server.url(), { mirror.url() });
        auto repaired = repair_one(**client, sources, game.path(), entry);
        ASSERT_TRUE(repaired) << repaired.error().chain();
        EXPECT_EQ(test::blake3_hex(read_file(destination)), entry.hash);
        EXPECT_EQ(sources.order(), (std::vector<std::string> { mirror.url(), server.url() }));
        EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));
    }

    std::filesystem::remove(destination);
    server.set_rules(rule("/" + entry.object, "corrupt"));
    mirror.clear_requests();
    Mirrors sources(server.url(), { mirror.url() });
    const std::atomic<bool> cancelled { true };
    auto stopped = repair_one(**client, sources, game.path(), entry, nullptr, &cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(std::filesystem::is_empty(game / ".quorl_tmp"));
}

// Each run fails with its own words, fast, and leaves the game folder as it
// was; over HTTPS, nothing is fetched over plain HTTP.
TEST_F(CheckTest, HostileServerFailsTheRunAndLeavesTheGameFolderAsItWas)
{
    TestServer both(site.path(), TestServer::Https::yes); // one set of rules for its two ports
    release.install(game.path());
    write_file(game / "Maps/world.unr", "old content");
    const auto& world = release.entry("Maps/world.unr");
    const auto object = "/" + world.object;
    const auto index_size = read_file(site / "files.txt").size();
    const auto manifest = read_file(site / "files_client.txt");
    const auto last_line = manifest.rfind('\n', manifest.size() - 2) + 1;
    const auto repair_failed = fmt::format("failed to repair Maps/world.unr: downloaded object size mismatch for "
                                           "Maps/world.unr: got {{}}, expected {}",
                                           world.object_size);
    auto failed = [](const std::string& url, const std::string& detail) {
        return fmt::format("request to {} failed: {}", url, detail);
    };

    struct Case {
        std::string reason;
        bool https;
        std::string rules;
        std::function<void(UpdateConfig&)> prepare; // may be empty
        std::string error; // chain; "{got}": see expect_stopped_past
    };
    const Case cases[] = {
        { "index cut short", false, rule("/files.txt", "truncate:100"), {},
          failed(both.url() + "files.txt",
                 fmt::format("transfer closed with {} bytes remaining to read", index_size - 100)) },
        { "signature cut short inside a chunk", false, rule("/files.txt.sig", "chunked_truncate:10"), {},
          failed(both.url() + "files.txt.sig", "transfer closed with outstanding read data remaining") },
        { "index that never ends", false, rule("/files.txt", "endless"), {},
          fmt::format("response from {}files.txt is larger than 1048576 bytes", both.url()) },
        { "HTML page for the index", false, rule("/files.txt", "html"), {},
          "files.txt signature verification failed: Ed25519 signature mismatch: no release key of key statement 0 "
          "signed it" },
        { "index redirected to a local file", false, rule("/files.txt", "redirect:file:///etc/passwd"), {},
          failed(both.url() + "files.txt", "refused to follow a redirect from http to file") },
        { "index behind six redirects", false, rule("/files.txt", "hops:6"), {},
          failed(both.url() + "files.txt", "Maximum (5) redirects followed") },
        { "HTTPS index redirected to plain HTTP", true, rule("/files.txt", "redirect:" + both.url() + "files.txt"), {},
          failed(both.https_url() + "files.txt", "refused to follow a redirect from https to http") },
        { "HTTPS site whose signed index sends the rest to plain HTTP", true, "[]",
          [&](UpdateConfig&) { release.publish([&](MainIndex& index) { index.base_url = both.url(); }); },
          failed(both.url() + "files_client.txt", "Protocol \"http\" not supported or disabled in libcurl") },
        // The manifest an older index does not pin would parse as a shorter, valid one.
        { "unpinned manifest cut at a line boundary", false,
          rule("/files_client.txt", fmt::format("truncate:{}", last_line)),
          [&](UpdateConfig& settings) {
              release.publish([](MainIndex& index) {
                  index.manifests.client_size.reset();
                  index.manifests.client_hash.reset();
              });
              settings.accept_unpinned_manifests = true;
          },
          failed(both.url() + "files_client.txt",
                 fmt::format("transfer closed with {} bytes remaining to read", manifest.size() - last_line)) },
        { "manifest that never ends", false, rule("/files_client.txt", "endless"), {},
          "manifest size mismatch for files_client.txt" },
        { "object declaring more than its size", false, rule(object, "pad:1"), {},
          fmt::format(fmt::runtime(repair_failed), 0)
              + fmt::format(": the response declares {} bytes", world.object_size + 1) },
        { "object that never ends", false, rule(object, "endless"), {},
          fmt::format(fmt::runtime(repair_failed), "{got}") },
        // Each attempt continues the one before: three of 1000 bytes.
        { "object cut short inside a chunk", false, rule(object, "chunked_truncate:1000"), {},
          fmt::format(fmt::runtime(repair_failed), 3000) + ": "
              + failed(both.url() + world.object, "transfer closed with outstanding read data remaining") },
        { "HTML page for an object", false, rule(object, "html"), {}, fmt::format(fmt::runtime(repair_failed), 86) },
        { "HTTPS object redirected to plain HTTP", true, rule(object, "redirect:" + both.url() + world.object), {},
          "failed to repair Maps/world.unr: "
              + failed(both.https_url() + world.object, "refused to follow a redirect from https to http") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        release.publish();
        both.set_rules(c.rules);
        auto settings = config();
        settings.base_url = c.https ? both.https_url() : both.url();
        settings.extra_ca_file = both.ca_file();
        if (c.prepare)
            c.prepare(settings);
        const auto before = game_folder_tree(game.path());
        const auto started = std::chrono::steady_clock::now();

        auto summary = run(settings);
        // Not a benchmark: no case waits for a time-out, and a server that
        // keeps sending never trips the stall watch.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_FALSE(summary);
        if (c.error.find("{got}") != std::string::npos)
            expect_stopped_past(summary.error().chain(), c.error, world.object_size);
        else
            EXPECT_EQ(summary.error().chain(), c.error);
        EXPECT_TRUE(game_folder_tree(game.path()) == before);
    }

    // The same site served well: the run repairs over HTTPS alone.
    release.publish();
    both.set_rules("[]");
    auto settings = config();
    settings.base_url = both.https_url();
    settings.extra_ca_file = both.ca_file();
    auto summary = run(settings);
    ASSERT_TRUE(summary) << summary.error().chain();
    expect_installed();
}

} // namespace
} // namespace quorl
