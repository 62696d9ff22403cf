#pragma once

// Check requests from the window run on a worker thread of their own, each
// with its own runtime; the worker only posts to the window.

#include <filesystem>

#include "app_window.hpp"
#include "settings.hpp"

namespace quorl::launcher {

// Posts the start status, starts a detached worker and returns at once.
void run_check(const WindowHandle& window, std::filesystem::path game_root, bool full_check, const Settings& settings);

// Once per launcher run: brings Launcher-Secundario.exe up to date before the
// player can act. Same shape as run_check.
void run_launcher_pair_check(const WindowHandle& window, std::filesystem::path game_root, const Settings& settings);

// Starts `work` on a detached thread; if no thread can be made, the process
// ends with "failed to spawn thread".
void spawn_detached(std::function<void()> work);

} // namespace quorl::launcher
