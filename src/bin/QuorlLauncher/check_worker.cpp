/*
 * Runs checks on detached threads and turns their outcome into status posts. Both entry points
 * post a start status and build the configuration on the calling thread, then move it into a
 * worker. The worker creates its own Runtime, runs the check and posts one closing status, whose
 * last argument is false where the start status passed true.
 */
#include "check_worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "quorl/check.hpp"
#include "quorl/release_names.hpp"
#include "status_reporting.hpp"

namespace quorl::launcher {

namespace {

UpdateConfig launcher_config(std::filesystem::path game_root, bool full_check, const Settings& settings)
{
    auto config = UpdateConfig::create(std::move(game_root), full_check);
    // The same host serves the community pages and the update files.
    config.base_url = settings.site_url; // normalised by the run
    config.public_key_hex = settings.public_key_hex;
    config.extra_ca_file = settings.extra_ca_file;
    return config;
}

} // namespace

// std::thread reports failure by throwing std::system_error. The process then ends with status 1
// through _Exit, which runs no destructors or atexit handlers.
void spawn_detached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Error: failed to spawn thread: %s\n", error.what());
        std::_Exit(1);
    }
}

void run_check(const WindowHandle& window, std::filesystem::path game_root, bool full_check, const Settings& settings)
{
    set_status_details(window, status::preparing_check, DetailsList {}, true);
    // Everything is captured by value because the worker outlives this call and its reference
    // parameters; mutable allows config to be moved on.
    spawn_detached([window, config = launcher_config(std::move(game_root), full_check, settings)]() mutable {
        auto progress = std::make_shared<const std::function<void(ProgressEvent)>>(
            [window](ProgressEvent event) { update_progress(window, std::move(event)); });
        // The immediately called lambda gives the macro something to return from, so a failed
        // Runtime and a failed check both end up in outcome. It also ends the runtime's scope
        // before the closing status is posted.
        Result<CheckSummary> outcome = [&]() -> Result<CheckSummary> {
            QUORL_ASSIGN_OR_RETURN(auto runtime, Runtime::create(4));
            return check_and_repair(*runtime, std::move(config), progress);
        }();
        if (outcome)
            set_status_details(window, status::client_in_sync, summary_details(*outcome), false);
        else
            set_status(window, status::update_failed, outcome.error().message(), false);
    });
}

void run_launcher_pair_check(const WindowHandle& window, std::filesystem::path game_root, const Settings& settings)
{
    set_status(window, status::preparing_check, "Verificando launchers", true);
    spawn_detached([window, config = launcher_config(std::move(game_root), true, settings)]() mutable {
        // Progress events are dropped, so the player sees only the start and closing statuses of
        // this check.
        auto discard = std::make_shared<const std::function<void(ProgressEvent)>>([](ProgressEvent) { });
        // Limits the check to a single file, even though the configuration asks for a full check.
        const std::string paths[] = { std::string(names::secondary_launcher_executable) };
        Result<CheckSummary> outcome = [&]() -> Result<CheckSummary> {
            QUORL_ASSIGN_OR_RETURN(auto runtime, Runtime::create(2));
            return check_and_repair_paths(*runtime, std::move(config), discard, paths);
        }();
        if (!outcome)
            set_status(window, status::update_failed, outcome.error().message(), false);
        else if (outcome->files_repaired > 0)
            set_status(window, status::ready,
                       fmt::format("Launcher secundario reparado: {}", outcome->files_repaired), false);
        else
            set_status(window, status::ready, "Launchers atualizados", false);
    });
}

} // namespace quorl::launcher
