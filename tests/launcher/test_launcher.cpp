/*
 * Starts the launcher against a local server, presses its buttons by invoking the window's raise_
 * slots, and reads the outcome from the window's texts, bars and busy flag. The fixture publishes
 * a small release into one temporary folder and makes a second one the working directory, which
 * the launcher takes as its game root. Status changes are posted to the event loop, so a test has
 * to process events before it reads the window. Questions and links end in fixture fields instead
 * of on the desktop. One test applies statuses to a bare window, and one closes the launcher in a
 * separate process.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <functional>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_app.hpp"
#include "quorl/platform.hpp"
#include "status_reporting.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl::launcher {
namespace {

using test::read_file;
using test::TempDir;
using test::WorkingDirectory;
using test::write_file;

QVariant property(AppWindow& window, const char* name) { return window.native_window()->property(name); }
std::string detail(AppWindow& window) { return property(window, "detail_text").toString().toStdString(); }
bool busy(AppWindow& window) { return property(window, "busy").toBool(); }
double bar(AppWindow& window, const char* name) { return property(window, name).toDouble(); }

class LauncherTest : public ::testing::Test {
protected:
    // The game folder gets the client but neither the map nor the secondary launcher. The pair
    // check at start therefore repairs one file, and a later full check repairs only the map.
    LauncherTest()
        : release(site.path())
    {
        // The same bytes are written to the game folder below, so the full check counts this file
        // as matching.
        release.add("system_en/l2.exe", "MZ stand-in client");
        release.add("Maps/world.unr", test::random_bytes(400'000, 5));
        release.add("Launcher-Secundario.exe", test::random_bytes(20'000, 6));
        release.publish();
        write_file(game / "system_en/l2.exe", "MZ stand-in client"); // the game root marker
    }

    Settings settings() const
    {
        auto url = server.url();
        url.pop_back(); // the site URL has no trailing slash
        return { .site_url = url, .invite_url = "https://chat.example/invite", .public_key_hex = release.public_key_hex(), .extra_ca_file = {} };
    }

    // The callbacks capture the fixture, so the launcher must not outlive it. A failed start is
    // recorded here and gives null, which the caller's ASSERT_TRUE then stops on.
    std::unique_ptr<Launcher> start(Settings with)
    {
        auto launcher = Launcher::start(std::move(with), Desktop {
            .confirm_close_clients = [this](std::size_t count) {
                // Recorded before while_asking runs, so a question raised from inside it would
                // show up as a second entry.
                questions.push_back(count);
                if (while_asking)
                    while_asking();
                // Read only after while_asking has returned, so that callback may still change the
                // answer.
                return answer_yes;
            },
            .open_url = [this](const std::string& url) { opened.push_back(url); },
        });
        EXPECT_TRUE(launcher) << launcher.error().chain();
        return launcher ? std::move(*launcher) : nullptr;
    }

    // Applies what was posted so far, then runs the event loop until the
    // window leaves the busy state.
    static bool wait_until_idle(AppWindow& window, int timeout_ms = 20000)
    {
        // The busy status of a check just started may still be queued. Without this call the wait
        // could see the idle window from before and return at once.
        QCoreApplication::processEvents();
        return QTest::qWaitFor([&] { return !busy(window); }, timeout_ms);
    }

    // A stand-in l2.exe in the game folder (a copy of sleep), running until
    // it is ended; its process id.
    pid_t start_stand_in_client()
    {
        auto program = game / "l2.exe";
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        // The caller must reap this child with waitpid. If exec fails, _exit ends the child
        // without running the exit handlers it inherited from the test process.
        pid_t client = ::fork();
        if (client == 0) {
            ::execl(program.c_str(), "l2.exe", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until it has run exec, the system lists the child under the test's own name.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            // A failed listing counts as "not there yet" and is tried again until the 10 seconds
            // are over.
            auto processes = platform::list_processes();
            return processes && std::ranges::any_of(*processes, [&](const platform::ProcessInfo& process) {
                return process.id == static_cast<std::uint32_t>(client) && process.name == "l2.exe";
            });
        }, 10000));
        return client;
    }

    // The order of these fields matters. The release and the server take the site's path when they
    // are constructed, and cd needs the game folder to exist. Destruction runs backwards, so cd
    // restores the old working directory before the game folder is removed.
    TempDir site;
    TempDir game;
    test::TestRelease release;
    test::TestServer server { site.path() };
    WorkingDirectory cd { game.path() };
    std::vector<std::size_t> questions;
    bool answer_yes = false;
    std::function<void()> while_asking; // what the player does while the question is open
    std::vector<std::string> opened;
};

TEST_F(LauncherTest, StartUpClearsStaleStateAndRepairsTheSecondaryLauncher)
{
    write_file(game / ".quorl_cache.sqlite", "not a database"); // would fail the pair check if kept
    write_file(game / ".quorl_tmp/old.zst.download", "partial");

    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    EXPECT_EQ(launcher->game_root(), std::filesystem::current_path());
    // Checked before any event is processed: the stale download is already gone when the start
    // returns.
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp/old.zst.download"));

    QCoreApplication::processEvents();
    EXPECT_EQ(window.get_status_text(), "Preparando verificação");
    EXPECT_EQ(detail(window), "Verificando launchers");
    EXPECT_TRUE(busy(window));

    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Pronto para trabalhar");
    EXPECT_EQ(detail(window), "Launcher secundario reparado: 1");
    // A finished pair check leaves the bar empty, whereas a finished full check fills it.
    EXPECT_EQ(bar(window, "overall_progress"), 0.0);
    EXPECT_EQ(test::blake3_hex(read_file(game / "Launcher-Secundario.exe")), release.entry("Launcher-Secundario.exe").hash);
}

TEST_F(LauncherTest, PairCheckOfACurrentLauncherReportsUpToDate)
{
    // With the whole release installed, the pair check finds nothing to repair.
    release.install(game.path());
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(wait_until_idle(launcher->window()));
    EXPECT_EQ(detail(launcher->window()), "Launchers atualizados");
}

TEST_F(LauncherTest, UnreachableSiteFailsWithTheEngineMessageAndEnablesTheButtons)
{
    auto unreachable = settings();
    // Nothing is expected to listen on this port. The start itself still succeeds, and the failure
    // arrives later as a status.
    unreachable.site_url = "http://127.0.0.1:9";
    auto launcher = start(unreachable);
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Falha na atualização");
    EXPECT_EQ(detail(window), "request to http://127.0.0.1:9/files.txt failed");
}

TEST_F(LauncherTest, FullCheckShowsProgressAndEndsWithTheSummaryInTheLanguageOfTheEnd)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));

    select_language(window, 1);
    bool progress_shown = false;
    QMetaObject::invokeMethod(&window, "raise_full_check");
    EXPECT_TRUE(questions.empty()); // no client running: no question
    QCoreApplication::processEvents();
    // Polls with its own condition instead of wait_until_idle because the stages in between have
    // to be seen. The flag accumulates, since a stage's text is gone again by the end.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        progress_shown |= busy(window) && window.get_status_text() != "Preparing validation";
        return !busy(window);
    }, 20000));
    EXPECT_TRUE(progress_shown); // the engine's stages reached the status line
    EXPECT_EQ(window.get_status_text(), "Client 1:1");
    // The marker l2.exe already matches; the map is the one repair.
    const auto summary = fmt::format("3 files checked, 1 repaired, {} MB downloaded",
                                     megabytes_text(release.entry("Maps/world.unr").object_size));
    // The three files include the secondary launcher, which the pair check has already repaired.
    // The megabytes count the object that was fetched, not the size of the map it yields.
    EXPECT_EQ(detail(window), summary);
    EXPECT_EQ(bar(window, "overall_progress"), 1.0);
    EXPECT_EQ(bar(window, "file_progress"), 1.0);

    // Only the status line follows a later language change.
    select_language(window, 3);
    EXPECT_EQ(window.get_status_text(), "Клиент 1:1");
    EXPECT_EQ(detail(window), summary);
}

TEST_F(LauncherTest, AnExpiredReleaseIsRefusedInTheWordsAPlayerCanActOn)
{
    // Publishes again over the fixture's release, with an expiry date that has passed.
    release.publish([](MainIndex& index) { index.expires = "2020-01-31T12:00:00Z"; });
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Falha na atualização");
    EXPECT_EQ(detail(window), "the release expired on 2020-01-31T12:00:00Z; the update site has not been refreshed");
}

TEST_F(LauncherTest, FailedCheckEmptiesTheBars)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));
    // A value other than zero, so that the zero expected below proves the failure reset the bar.
    window.set_overall_progress(0.7f);
    // Doubled braces are literal ones for fmt. The rule names the map's object alone, so the other
    // files are still served.
    server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "status:500"}}])", release.entry("Maps/world.unr").object));
    QMetaObject::invokeMethod(&window, "raise_full_check");
    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Falha na atualização");
    EXPECT_EQ(detail(window), "failed to repair Maps/world.unr");
    EXPECT_EQ(bar(window, "overall_progress"), 0.0);
    EXPECT_EQ(bar(window, "file_progress"), 0.0);
}

TEST_F(LauncherTest, RunningClientIsClosedOnlyWithConsent)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));

    pid_t client = start_stand_in_client();
    // The helper reports with EXPECT, which does not end the test, so a client that never came up
    // is caught here.
    ASSERT_FALSE(HasFailure());

    answer_yes = false;
    QMetaObject::invokeMethod(&window, "raise_full_check");
    // The question comes within the call, and a check that starts posts its
    // busy status before the call returns: applying what was posted shows both.
    QCoreApplication::processEvents();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_GE(questions[0], 1u);
    EXPECT_FALSE(busy(window)); // No: nothing started, nothing changed
    EXPECT_EQ(detail(window), "Launcher secundario reparado: 1");
    // With WNOHANG, 0 means that the child is still running; an ended one would give its process
    // id.
    EXPECT_EQ(::waitpid(client, nullptr, WNOHANG), 0);

    answer_yes = true;
    QMetaObject::invokeMethod(&window, "raise_full_check");
    int status = 0;
    // This blocks the thread of the event loop, so the client has to be ended without any further
    // event being processed.
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    // Ended by a signal, not by the sleep running out.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Cliente 1:1");
}

TEST_F(LauncherTest, ButtonsDoNothingWhileTheCloseQuestionIsOpen)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));
    pid_t client = start_stand_in_client();
    ASSERT_FALSE(HasFailure());
    const auto status_before = window.get_status_text();

    // A message box's own loop still delivers clicks to the window beneath.
    while_asking = [&] {
        // Runs inside the confirmation callback, so these calls are nested in the first
        // raise_full_check.
        for (const char* slot : { "raise_full_check", "raise_quick_check", "raise_start_game", "raise_open_site",
                                  "raise_open_discord", "raise_close_window" })
            QMetaObject::invokeMethod(&window, slot);
        QMetaObject::invokeMethod(&window, "raise_select_language", Q_ARG(int, 1));
        // Brings out anything the nested clicks may have posted, so that an effect cannot stay
        // hidden in the queue.
        QCoreApplication::processEvents();
    };
    // With a refusal the outer check starts nothing, so a busy window or a changed status could
    // only come from the nested clicks.
    answer_yes = false;
    QMetaObject::invokeMethod(&window, "raise_full_check");
    QCoreApplication::processEvents();
    EXPECT_EQ(questions.size(), 1u) << "no second question inside the first";
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(busy(window));
    EXPECT_EQ(window.get_status_text(), status_before);
    EXPECT_EQ(window.get_language_index(), 0);
    EXPECT_TRUE(window.native_window()->isVisible()) << "the close button was not taken";
    EXPECT_EQ(::waitpid(client, nullptr, WNOHANG), 0);

    // Once answered, the buttons work again.
    while_asking = nullptr;
    // This question is asked with while_asking cleared, so no clicks are nested in it.
    answer_yes = true;
    QMetaObject::invokeMethod(&window, "raise_full_check");
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(wait_until_idle(window));
    EXPECT_EQ(window.get_status_text(), "Cliente 1:1");
    QMetaObject::invokeMethod(&window, "raise_open_site");
    // The single entry is this click; the site and Discord clicks made during the question left
    // none.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(LauncherTest, StartGameFailureIsShownAsALaunchError)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    ASSERT_TRUE(wait_until_idle(window));
    std::filesystem::remove(game / "system_en/l2.exe");
    // A folder takes the executable's place, so the path exists but is no file. The swap waits
    // until after the start, which needs the real file as the game root marker.
    std::filesystem::create_directory(game / "system_en/l2.exe");
    select_language(window, 1);
    QMetaObject::invokeMethod(&window, "raise_start_game");
    // Waits for the text because the window was already idle before the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.get_status_text() == "Launch failed"; }, 10000))
        << window.get_status_text();
    EXPECT_EQ(detail(window), "game executable not found at " + (game / "system_en/l2.exe").string());
}

TEST_F(LauncherTest, LinksOpenTheirOwnAddresses)
{
    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    AppWindow& window = launcher->window();
    // No wait comes first, so the links must work even while the pair check is running.
    for (const char* slot : { "raise_open_site", "raise_open_registration", "raise_open_donations", "raise_open_discord" })
        QMetaObject::invokeMethod(&window, slot);
    auto site_url = settings().site_url;
    EXPECT_EQ(opened, (std::vector<std::string> { site_url, site_url + "/registration.php", site_url + "/donations.php",
                                                  "https://chat.example/invite" }));
    // Lets the pair check end before the launcher is destroyed.
    wait_until_idle(window);
}

TEST_F(LauncherTest, ClosingDuringACheckEndsAtOnceAndTheNextStartCleansUp)
{
    release.install(game.path());
    // Only the map is missing, so its object is the one download the full check needs.
    std::filesystem::remove(game / "Maps/world.unr");
    const auto& world = release.entry("Maps/world.unr");
    // The stalled answer keeps the download open, so the child is sure to close its window in the
    // middle of it.
    server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "stall"}}])", world.object));

    auto started = std::chrono::steady_clock::now();
    // The child inherits the working directory and thus uses the same game root.
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(QUORL_LAUNCHER_UNDER_TEST, "launcher_under_test", settings().site_url.c_str(),
                release.public_key_hex().c_str(), "--close-during-check", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)); // not the 30 s stall
    ASSERT_TRUE(WIFEXITED(status));
    // A failed exec would give 127 here.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto partial = game / ".quorl_tmp" / (world.hash + ".zst.download");
    // The exit leaves the partial file behind; removing it falls to the next start, checked below.
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(game / "Maps/world.unr"));

    auto launcher = start(settings());
    ASSERT_TRUE(launcher);
    EXPECT_FALSE(std::filesystem::exists(game / ".quorl_tmp"));
    wait_until_idle(launcher->window());
}

TEST(StatusUpdates, ApplyToTheWindowAsTheLauncherDefines)
{
    auto created = AppWindow::create();
    ASSERT_TRUE(created) << created.error().chain();
    AppWindow& window = **created;

    // The numbers are the amount done and the total. A total of 0 gives an empty bar, and 7 of 4
    // below is capped at 1.0.
    apply_progress(window, { "Verificando arquivos", std::nullopt, 5, 0 });
    EXPECT_EQ(bar(window, "overall_progress"), 0.0);
    apply_progress(window, { "Verificando arquivos", "Maps/a.unr", 7, 4 });
    EXPECT_EQ(bar(window, "overall_progress"), 1.0);
    EXPECT_EQ(detail(window), "Maps/a.unr");
    EXPECT_TRUE(busy(window));

    select_language(window, 4);
    EXPECT_EQ(window.get_status_text(), "A verificar ficheiros");
    select_language(window, 1);
    EXPECT_EQ(window.get_status_text(), "Verifying files");
    // A text without translations stays as it is when the language changes.
    window.set_status_text("custom text");
    select_language(window, 2);
    EXPECT_EQ(window.get_status_text(), "custom text");
    EXPECT_EQ(window.get_language_index(), 2);
    // An index outside the list of languages falls back to 0.
    select_language(window, 9);
    EXPECT_EQ(window.get_language_index(), 0);

    DetailsList same;
    // Gives every language the same detail text.
    same.fill("boom");
    // The status is passed without accents and shown in its accented form for the current
    // language.
    apply_status(window, "Falha na atualizacao", same, false);
    EXPECT_EQ(window.get_status_text(), "Falha na atualização");
    EXPECT_EQ(detail(window), "boom");
    EXPECT_EQ(bar(window, "file_progress"), 0.0);

    // A start status keeps the bars; "Cliente 1:1" fills them even after a total of 0.
    window.set_overall_progress(0.4f);
    apply_status(window, "Preparando verificacao", DetailsList {}, true);
    EXPECT_FLOAT_EQ(bar(window, "overall_progress"), 0.4f);
    // A total of 0 empties the bar, so the 1.0 below can only come from the final status.
    apply_progress(window, { "Verificando arquivos", std::nullopt, 0, 0 });
    apply_status(window, "Cliente 1:1", summary_details({ 1, 0, 0 }), false);
    EXPECT_EQ(bar(window, "overall_progress"), 1.0);
    EXPECT_EQ(detail(window), "1 arquivos verificados, 0 reparados, 0.00 MB baixados");
}

} // namespace
} // namespace quorl::launcher

int main(int argc, char** argv)
{
    // Listing the tests at build time happens without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must follow the platform setting, which Qt reads on construction, and precede the tests,
    // which create windows.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
