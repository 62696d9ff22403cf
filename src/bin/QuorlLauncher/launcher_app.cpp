#include "launcher_app.hpp"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "check_worker.hpp"
#include "links.hpp"
#include "quorl/check.hpp"
#include "quorl/config.hpp"
#include "quorl/game.hpp"
#include "quorl/languages.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/status.hpp"
#include "status_reporting.hpp"

namespace quorl::launcher {

void select_language(AppWindow& window, int index)
{
    const Language language = language_from_index(index);
    window.set_language_index(static_cast<int>(language));
    if (auto key = status_key_of_text(window.get_status_text()))
        window.set_status_text(localize_status_key(*key, language));
}

int run_launcher(Settings settings, Desktop desktop, const std::function<void(Launcher&)>& started)
{
    auto launcher = Launcher::start(std::move(settings), std::move(desktop));
    if (!launcher) {
        std::fprintf(stderr, "Error: %s\n", launcher.error().chain().c_str());
        return 1;
    }
    if (started)
        started(**launcher);
    int status = QCoreApplication::exec();
    launcher->reset();
    return status == 0 ? 0 : 1;
}

void exit_launcher(int status)
{
    // Static destructors would tear down state that running checks still use.
    // No at_quick_exit handlers are registered, and MinGW lacks quick_exit.
    std::fflush(nullptr);
    std::_Exit(status);
}

Result<std::unique_ptr<Launcher>> Launcher::start(Settings settings, Desktop desktop)
{
    std::unique_ptr<Launcher> launcher(new Launcher());
    launcher->m_settings = std::move(settings);
    launcher->m_desktop = std::move(desktop);
    QUORL_ASSIGN_OR_RETURN(launcher->m_window, AppWindow::create());
    QUORL_ASSIGN_OR_RETURN(launcher->m_game_root, detect_game_root());

    // The cache and the download area live for one launcher run: whatever an
    // earlier run (or a check cut short by closing) left is cleared here. A
    // locked or missing file is normal, so failures are ignored.
    // Not while a check of another process (quorl check) holds the folder:
    // these are its files then.
    if (auto lock = platform::FolderLock::try_acquire(launcher->m_game_root); lock && *lock) {
        (void)platform::remove_file(launcher->m_game_root / names::hash_cache_file);
        (void)platform::remove_tree(launcher->m_game_root / names::temporary_folder);
    }

    AppWindow& window = *launcher->m_window;
    window.set_client_path(platform::display(launcher->m_game_root));
    window.set_status_text(status::ready);
    window.set_language_index(0);
    launcher->register_handlers();
    QUORL_TRY(window.show());
    launcher->centre_on_monitor();

    run_launcher_pair_check(window.handle(), launcher->m_game_root, launcher->m_settings);
    return launcher;
}

void Launcher::centre_on_monitor()
{
    QRect monitor = m_window->monitor_geometry();
    QRect outer = m_window->outer_geometry();
    int x = monitor.left() + std::max(0, (monitor.width() - outer.width()) / 2);
    int y = monitor.top() + std::max(0, (monitor.height() - outer.height()) / 2);
    m_window->move_outer_to({ x, y });
}

void Launcher::register_handlers()
{
    AppWindow& window = *m_window;
    const WindowHandle handle = window.handle();
    const auto root = m_game_root;
    const auto settings = m_settings;
    const auto links = community_links(m_settings);
    const auto desktop = m_desktop;

    // While the close-the-game question is open the window's buttons do
    // nothing: Windows' message box runs a message loop of its own, and Qt
    // goes on delivering clicks to the window beneath it (a second question
    // inside the first, two checks on one game folder, a game started that
    // the answer then ends). Set and read on the UI thread only.
    auto asking = std::make_shared<bool>(false);
    auto unless_asking = [asking](auto action) {
        return [asking, action = std::move(action)](auto... arguments) {
            if (!*asking)
                action(arguments...);
        };
    };
    ConfirmClose confirm = [asking, ask = desktop.confirm_close_clients](std::size_t count) {
        *asking = true;
        struct Answered {
            bool& asking;
            ~Answered() { asking = false; }
        } answered { *asking };
        return ask(count);
    };

    window.on_quick_check(unless_asking([handle, root, settings] { run_check(handle, root, false, settings); }));
    window.on_full_check(unless_asking([handle, root, settings, confirm] {
        guard_then_full_check(handle, root, settings, confirm);
    }));
    window.on_start_game(unless_asking([handle, root] {
        if (auto started = start_game(root); !started)
            set_status(handle, status::start_failed, started.error().message(), false);
    }));
    window.on_select_language(unless_asking([handle](int index) {
        if (AppWindow* target = handle.resolve())
            select_language(*target, index);
    }));
    window.on_open_site(unless_asking([open = desktop.open_url, url = links.site] { open(url); }));
    window.on_open_registration(unless_asking([open = desktop.open_url, url = links.registration] { open(url); }));
    window.on_open_donations(unless_asking([open = desktop.open_url, url = links.donations] { open(url); }));
    window.on_open_discord(unless_asking([open = desktop.open_url, url = links.discord] { open(url); }));
    window.on_drag_window([handle] {
        if (AppWindow* target = handle.resolve())
            (void)target->start_system_move();
    });
    window.on_minimize_window([handle] {
        if (AppWindow* target = handle.resolve())
            target->minimize();
    });
    window.on_close_window(unless_asking([handle] {
        if (AppWindow* target = handle.resolve())
            target->hide();
        QCoreApplication::quit();
    }));
}

} // namespace quorl::launcher
