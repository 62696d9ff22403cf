// Repairs from patches: a file whose earlier content has a patch in the
// release comes as that patch, and whatever goes wrong with a patch or its
// list, the file still comes whole and the run succeeds. Each case runs both
// ways a patch is applied: in the run's memory, and through mapped files
// (files too large for that memory).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <ranges>

#include "quorl/check.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/status.hpp"
#include "updater/patch_memory.hpp"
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

constexpr const char* world_path = "Maps/world.unr";
constexpr const char* data_path = "system_en/l2.dat";

// `base` with a stretch changed in the middle and, when `grow`, more at its end.
std::string edited(std::string base, unsigned seed, std::size_t grow)
{
    const auto changed = test::random_bytes(1000, seed);
    base.replace(base.size() / 2, changed.size(), changed);
    return base + test::random_bytes(grow, seed + 1);
}

class PatchRepairTest : public ::testing::TestWithParam<std::uint64_t> {
public:
    PatchRepairTest() { publish(); }

    // The release: the world file grew since its earlier content (the scan
    // does not hash a file of another size), the data file kept its size
    // (the scan hashes it), each with a patch from its earlier content; the
    // world file has a second patch from another earlier content of the
    // same size. `world_patch_gives`: what the world file's patch really
    // makes.
    void publish(std::optional<std::string> world_patch_gives = std::nullopt)
    {
        std::filesystem::remove_all(site.path());
        std::filesystem::create_directories(site.path());
        release.emplace(site.path());
        release->add(world_path, world);
        release->add(data_path, data);
        release->add("Maps/plain.unr", test::random_bytes(60'000, 30));
        release->add_patch(world_path, earlier_world, std::move(world_patch_gives));
        release->add_patch(world_path, test::random_bytes(earlier_world.size(), 31));
        release->add_patch(data_path, earlier_data);
        release->publish();
    }

    // The release installed, with the two files as they were before it.
    void install_earlier() const
    {
        release->install(game.path());
        write_file(game / world_path, earlier_world);
        write_file(game / data_path, earlier_data);
    }

    UpdateConfig config() const
    {
        auto config = UpdateConfig::create(game.path(), true);
        config.base_url = server.url();
        config.public_key_hex = release->public_key_hex();
        config.stall_timeout = std::chrono::seconds(2);
        config.patch_memory = GetParam();
        return config;
    }

    Result<CheckSummary> run(UpdateConfig settings)
    {
        Runtime runtime(4);
        auto progress = std::make_shared<const std::function<void(ProgressEvent)>>([this](ProgressEvent event) {
            std::lock_guard lock(mutex);
            if (on_event)
                on_event(event);
            events.push_back(std::move(event));
        });
        return check_and_repair(runtime, std::move(settings), progress);
    }

    void expect_installed() const
    {
        for (const auto& entry : release->client_entries()) {
            SCOPED_TRACE(entry.path);
            EXPECT_EQ(test::blake3_hex(read_file(game / entry.path)), entry.hash);
        }
        EXPECT_FALSE(std::filesystem::exists(game / names::temporary_folder));
    }

    long requests_for(const std::string& name) const
    {
        return std::ranges::count(server.requests(), "/" + name);
    }

    long patch_requests() const
    {
        return std::ranges::count_if(server.requests(), [](const std::string& path) { return path.ends_with(".patch"); });
    }

    const std::string earlier_world = test::random_bytes(400'000, 20);
    const std::string world = edited(earlier_world, 22, 20'000);
    const std::string earlier_data = test::random_bytes(200'000, 24);
    const std::string data = edited(earlier_data, 26, 0);
    TempDir site;
    TempDir game;
    std::optional<TestRelease> release;
    TestServer server { site.path() };
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    // Sees each event as it comes, on the thread that drives the run.
    std::function<void(const ProgressEvent&)> on_event;
};

TEST_P(PatchRepairTest, FilesOfAnEarlierContentComeAsTheirPatches)
{
    install_earlier();
    const auto& world_patch = release->patch_line(world_path, earlier_world);
    const auto& data_patch = release->patch_line(data_path, earlier_data);
    ASSERT_LT(world_patch.patch_size * 10, release->entry(world_path).object_size);

    auto summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    const auto patch_bytes = world_patch.patch_size + data_patch.patch_size;
    EXPECT_EQ(*summary, (CheckSummary { .files_checked = 3, .files_repaired = 2, .bytes_downloaded = patch_bytes,
                                        .files_patched = 2 }));
    expect_installed();
    EXPECT_EQ(requests_for(names::patch_list_file.data()), 1);
    EXPECT_EQ(requests_for(world_patch.patch), 1);
    EXPECT_EQ(requests_for(data_patch.patch), 1);
    EXPECT_EQ(requests_for(release->entry(world_path).object), 0);
    EXPECT_EQ(requests_for(release->entry(data_path).object), 0);
    // The progress counts the patches' bytes, not the objects'.
    auto last_repair = std::ranges::find(events | std::views::reverse, std::string(status::repairing_files),
                                         &ProgressEvent::status);
    ASSERT_NE(last_repair, (events | std::views::reverse).end());
    EXPECT_EQ(last_repair->bytes_done, patch_bytes);
    EXPECT_EQ(last_repair->bytes_total, patch_bytes);

    // Nothing to repair: no patch list either.
    server.clear_requests();
    summary = run(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->files_repaired, 0u);
    EXPECT_EQ(requests_for(names::patch_list_file.data()), 0);
}

TEST_P(PatchRepairTest, WithoutPatchesNothingAboutThemIsFetched)
{
    install_earlier();
    auto settings = config();
    settings.use_patches = false;
    auto summary = run(settings);
    ASSERT_TRUE(summary) << summary.error().chain();
    const auto object_bytes = release->entry(world_path).object_size + release->entry(data_path).object_size;
    EXPECT_EQ(*summary, (CheckSummary { 3, 2, object_bytes }));
    expect_installed();
    EXPECT_EQ(requests_for(names::patch_list_file.data()), 0);
    EXPECT_EQ(patch_requests(), 0);
}

// Where the fault hook below shortens a file, and whether it has.
std::filesystem::path file_to_shorten;
std::atomic<bool> shortened { false };

void shorten_before_patch(std::string_view step)
{
    if (step == platform::fault_step::before_patch && !shortened.exchange(true))
        std::filesystem::resize_file(file_to_shorten, 1000);
}

// The game may shorten a file while its patch is applied: a base mapped from
// the file itself would then fault past its new end and kill the run.
TEST_P(PatchRepairTest, AFileShortenedWhileItsPatchIsAppliedDoesNotEndTheRun)
{
    install_earlier();
    file_to_shorten = game / world_path;
    shortened = false;
    // One repair at a time: the world file, found by its size, comes first.
    auto settings = config();
    settings.concurrency = 1;
    platform::set_fault_hook(shorten_before_patch);
    auto summary = run(settings);
    platform::set_fault_hook(nullptr);
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(shortened);
    EXPECT_EQ(summary->files_patched, 2u);
    expect_installed();
}

// A file comes whole, in its first attempt, however its patch or the list
// fails; the other file's patch is still used where it can be.
TEST_P(PatchRepairTest, AnythingWrongWithAPatchFallsBackToTheWholeObject)
{
    struct Case {
        std::string reason;
        // Prepares the release, the game folder and the server.
        std::function<void(PatchRepairTest&)> prepare;
        // The files that come whole; the others come as their patches.
        std::vector<std::string> whole;
        // Requests of the world file's patch: none where no patch fits.
        long world_patch_requests;
        // Why the list was not used; empty: it was.
        std::string refused = {};
        // Bytes of patches received and then given up: the summary counts
        // them with the rest.
        std::function<std::uint64_t(PatchRepairTest&)> thrown_away = {};
    };
    auto rule = [](PatchRepairTest& t, const std::string& path, const std::string& action) {
        t.server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "{}"}}])", path, action));
    };
    auto world_patch = [](PatchRepairTest& t) { return t.release->patch_line(world_path, t.earlier_world).patch; };
    auto world_patch_size = [](PatchRepairTest& t) {
        return t.release->patch_line(world_path, t.earlier_world).patch_size;
    };
    const std::vector<std::string> world_whole { world_path };
    const std::vector<std::string> both_whole { world_path, data_path };
    const std::vector<Case> cases {
        { "a patch body longer than listed", [&](auto& t) { rule(t, world_patch(t), "pad:1"); }, world_whole, 1 },
        { "a patch body longer than listed, with no length given",
          [&](auto& t) { rule(t, world_patch(t), "pad_chunked:1"); }, world_whole, 1, "",
          [&](auto& t) { return world_patch_size(t) + 1; } },
        { "a patch cut short", [&](auto& t) { rule(t, world_patch(t), "truncate:100"); }, world_whole, 1, "",
          [](auto&) { return std::uint64_t { 100 }; } },
        { "a patch that is not there", [&](auto& t) { rule(t, world_patch(t), "status:404"); }, world_whole, 1 },
        { "a patch of other bytes than listed", [&](auto& t) { rule(t, world_patch(t), "corrupt"); }, world_whole, 1,
          "", world_patch_size },
        { "a patch, as listed, that decodes to other bytes",
          [](auto& t) {
              auto other = t.world;
              other[1234] = static_cast<char>(other[1234] ^ 1);
              t.publish(other);
          },
          world_whole, 1, "", world_patch_size },
        { "a base nobody has, of the size of a patch's base",
          [](auto& t) { write_file(t.game / world_path, test::random_bytes(t.earlier_world.size(), 32)); },
          world_whole, 0 },
        { "a damaged file of the release's size",
          [](auto& t) {
              auto damaged = t.world;
              damaged[10] = static_cast<char>(damaged[10] ^ 1);
              write_file(t.game / world_path, damaged);
          },
          world_whole, 0 },
        // Changed once the scan has hashed it: its patch no longer has its base.
        // Read or copied shorter than the scan saw it: a short read, never a fault.
        { "a base shortened after the scan",
          [](auto& t) {
              t.on_event = [&t, done = false](const ProgressEvent& event) mutable {
                  if (!done && event.status == status::computing_hash && event.detail == data_path) {
                      done = true;
                      write_file(t.game / data_path, t.earlier_data.substr(0, 1000));
                  }
              };
          },
          { data_path }, 1, "",
          [](auto& t) { return t.release->patch_line(data_path, t.earlier_data).patch_size; } },
        { "a base that changes after the scan",
          [](auto& t) {
              t.on_event = [&t, done = false](const ProgressEvent& event) mutable {
                  if (!done && event.status == status::computing_hash && event.detail == data_path) {
                      done = true;
                      auto changed = t.earlier_data;
                      changed[0] = static_cast<char>(changed[0] ^ 1);
                      write_file(t.game / data_path, changed);
                  }
              };
          },
          { data_path }, 1, "",
          [](auto& t) { return t.release->patch_line(data_path, t.earlier_data).patch_size; } },
        { "a patch list of other bytes than its pin",
          [&](auto& t) { rule(t, names::patch_list_file.data(), "corrupt"); }, both_whole, 0,
          "patch list hash mismatch for files_patches.txt" },
        { "a patch list longer than its pin", [&](auto& t) { rule(t, names::patch_list_file.data(), "pad:10"); },
          both_whole, 0, "patch list size mismatch for files_patches.txt" },
        { "a patch list that is not there", [&](auto& t) { rule(t, names::patch_list_file.data(), "status:404"); },
          both_whole, 0, fmt::format("HTTP status 404 for {}files_patches.txt", server.url()) },
        // Asked for again, as a file would be: the patches are still used.
        { "a patch list cut short once",
          [&](auto& t) {
              t.server.set_rules(R"([{"path": "/files_patches.txt", "action": "truncate:100", "times": 1}])");
          },
          {}, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        publish();
        std::filesystem::remove_all(game.path());
        std::filesystem::create_directories(game.path());
        install_earlier();
        server.set_rules("[]");
        on_event = {};
        events.clear();
        c.prepare(*this);
        server.clear_requests();

        auto summary = run(config());
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_installed();
        std::uint64_t bytes = 0;
        for (const auto* path : { world_path, data_path }) {
            const bool whole = std::ranges::find(c.whole, path) != c.whole.end();
            bytes += whole ? release->entry(path).object_size
                           : release->patch_line(path, path == world_path ? earlier_world : earlier_data).patch_size;
            EXPECT_EQ(requests_for(release->entry(path).object), whole ? 1 : 0) << path;
        }
        if (c.thrown_away)
            bytes += c.thrown_away(*this);
        EXPECT_EQ(*summary, (CheckSummary { .files_checked = 3,
                                            .files_repaired = 2,
                                            .bytes_downloaded = bytes,
                                            .files_patched = 2 - c.whole.size(),
                                            .patch_list_refused = c.refused }));
        EXPECT_EQ(requests_for(world_patch(*this)), c.world_patch_requests);
        for (const auto& event : events)
            EXPECT_LE(event.bytes_done, event.bytes_total) << event.status;
    }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndMapped, PatchRepairTest, ::testing::Values(default_patch_memory, 0),
                         [](const auto& info) { return info.param ? "InMemory" : "Mapped"; });

// The memory of a run's patches never holds more than its budget, leased and
// kept blocks together, and a block given back is used again rather than
// faulted in anew.
TEST(PatchMemory, StaysWithinItsBudgetAndReusesWhatItKeeps)
{
    PatchMemory memory(100);
    EXPECT_FALSE(memory.take(0)) << "nothing to hold";
    EXPECT_FALSE(memory.take(101)) << "more than the budget";

    std::byte* sixty = nullptr;
    std::byte* forty = nullptr;
    {
        auto first = memory.take(60);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bytes().size(), 60u);
        sixty = first->bytes().data();
        EXPECT_FALSE(memory.take(41)) << "past the budget beside a lease";
        auto second = memory.take(40);
        ASSERT_TRUE(second);
        forty = second->bytes().data();
    }
    // Both kept: each serves a file it holds, the smallest that does.
    auto fifty = memory.take(50);
    ASSERT_TRUE(fifty);
    EXPECT_EQ(fifty->bytes().data(), sixty);
    EXPECT_EQ(fifty->bytes().size(), 50u);
    auto again = memory.take(40);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes().data(), forty);
    EXPECT_FALSE(memory.take(1)) << "everything leased";
    again.reset();
    // The kept 40 bytes are too few for 45, and dropping them leaves no room
    // beside the 60 still leased.
    EXPECT_FALSE(memory.take(45));
    auto fresh = memory.take(40);
    ASSERT_TRUE(fresh) << "the dropped block's room serves the next file";
    fifty.reset();
    fresh.reset();
    auto whole = memory.take(100);
    ASSERT_TRUE(whole) << "kept blocks are dropped to make room";
    EXPECT_EQ(whole->bytes().size(), 100u);
}

} // namespace
} // namespace quorl
