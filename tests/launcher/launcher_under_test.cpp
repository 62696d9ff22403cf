// The launcher's own start-up, loop and exit, pointed at a test site:
//   launcher_under_test SITE_URL PUBLIC_KEY [--close-during-check]
// With --close-during-check it starts a full check once the pair check is
// done and closes the window while that check is downloading.
#include <QApplication>
#include <QQuickWindow>
#include <QTimer>

#include "launcher_app.hpp"

using namespace quorl::launcher;

// A download has begun once its file exists in the download area.
static bool downloading(const std::filesystem::path& game_root)
{
    std::error_code ignored;
    return !std::filesystem::is_empty(game_root / ".quorl_tmp", ignored) && !ignored;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    QApplication application(argc, argv);
    Settings settings { .site_url = argv[1], .invite_url = {}, .public_key_hex = argv[2], .extra_ca_file = {} };
    bool close_during_check = argc > 3 && std::string_view(argv[3]) == "--close-during-check";

    auto started = [&](Launcher& launcher) {
        if (!close_during_check)
            return;
        auto* poll = new QTimer(&application);
        QObject::connect(poll, &QTimer::timeout, &application, [&launcher, poll, stage = 0]() mutable {
            AppWindow& window = launcher.window();
            bool busy = window.native_window()->property("busy").toBool();
            if (stage == 0 && !busy && window.get_status_text() == "Pronto para trabalhar") {
                QMetaObject::invokeMethod(&window, "raise_full_check");
                stage = 1;
            } else if (stage == 1 && busy && downloading(launcher.game_root())) {
                QMetaObject::invokeMethod(&window, "raise_close_window");
                poll->stop();
            }
        });
        poll->start(10);
    };
    exit_launcher(run_launcher(settings, Desktop { .confirm_close_clients = [](std::size_t) { return true; },
                                                   .open_url = [](const std::string&) { } },
                               started));
}
