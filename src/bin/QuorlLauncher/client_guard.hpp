#pragma once

// Before a full check: a running client holds its files open, so count the
// l2.exe processes and, with the player's consent, end them. Runs on the UI
// thread; the dialog blocks it until answered.

#include <cstddef>
#include <filesystem>
#include <functional>

#include "app_window.hpp"
#include "settings.hpp"

namespace quorl::launcher {

// Asks whether to close `count` running clients; true for Yes.
using ConfirmClose = std::function<bool(std::size_t count)>;

// The text of the question, Portuguese in every language.
std::string close_clients_question(std::size_t count);

// Starts the full check when no client runs or every one was ended; reports a
// system error as "Falha na atualizacao"; does nothing on No.
void guard_then_full_check(const WindowHandle& window, const std::filesystem::path& game_root, const Settings& settings,
                           const ConfirmClose& confirm);

// The platform's modal Yes/No warning box with no owner ("Quorl Updater").
bool ask_to_close_clients(std::size_t count);

} // namespace quorl::launcher
