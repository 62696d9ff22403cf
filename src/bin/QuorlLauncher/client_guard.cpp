/*
 * Puts a guard in front of the full check: count the game processes, ask if there are some, end
 * them, then start the worker. A failed count or termination posts an error status and stops
 * there.
 */
#include "client_guard.hpp"

#include <fmt/format.h>

#include "check_worker.hpp"
#include "quorl/game.hpp"
#include "status_reporting.hpp"

namespace quorl::launcher {

std::string close_clients_question(std::size_t count)
{
    return fmt::format("Existem {} processo(s) l2.exe aberto(s).\n\nFechar o jogo para atualizar agora?", count);
}

void guard_then_full_check(const WindowHandle& window, const std::filesystem::path& game_root, const Settings& settings,
                           const ConfirmClose& confirm)
{
    auto count = count_game_processes();
    if (!count) {
        set_status(window, status::update_failed, count.error().message(), false);
        return;
    }
    // With a count of 0 the question is skipped; a refusal returns before any process is ended and
    // leaves the status untouched.
    if (*count > 0) {
        if (!confirm(*count))
            return;
        if (auto terminated = terminate_game_processes(); !terminated) {
            set_status(window, status::update_failed, terminated.error().message(), false);
            return;
        }
    }
    run_check(window, game_root, true, settings);
}

} // namespace quorl::launcher
