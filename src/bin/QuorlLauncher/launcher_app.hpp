#pragma once

// Start-up and wiring: the window, the game root, a clean cache and download
// area, the window's first values, one handler per callback, and the pair
// check. Everything here runs on the UI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_window.hpp"
#include "client_guard.hpp"
#include "quorl/error.hpp"
#include "settings.hpp"

namespace quorl::launcher {

// The parts of the launcher that reach outside the process, so tests can
// answer the dialog and watch the browser.
struct Desktop {
    ConfirmClose confirm_close_clients;
    std::function<void(const std::string&)> open_url;
};

class Launcher {
public:
    // Start-up up to the event loop: the window is shown and centred and the
    // pair check is on its way. Fails, showing nothing, when no window can be
    // made or the game root cannot be determined.
    static Result<std::unique_ptr<Launcher>> start(Settings settings, Desktop desktop);

    AppWindow& window() { return *m_window; }
    const std::filesystem::path& game_root() const { return m_game_root; }

private:
    Launcher() = default;
    void register_handlers();
    void centre_on_monitor();

    Settings m_settings;
    Desktop m_desktop;
    std::filesystem::path m_game_root;
    std::unique_ptr<AppWindow> m_window;
};

// Start-up, the event loop until the window is closed, and the window's
// release; the exit status (1 after "Error: ..." on standard error when
// start-up fails). `started`, when given, sees the launcher before the loop.
int run_launcher(Settings settings, Desktop desktop, const std::function<void(Launcher&)>& started = {});

// Ends the process with `status` without waiting for checks still running:
// their posts find no window, and the next start clears what they left.
[[noreturn]] void exit_launcher(int status);

// The select_language handler's work on the window: store the index and
// re-translate the status line if it shows a known status.
void select_language(AppWindow& window, int index);

} // namespace quorl::launcher
