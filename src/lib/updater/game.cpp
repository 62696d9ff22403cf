/*
 * Counts, ends and starts the game's processes. Counting and ending share one name test but each
 * takes its own process list, so a count can be out of date by the time processes are ended.
 */
#include "quorl/game.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

bool process_name_equals(std::string_view name)
{
    return name.size() == 6 && ascii_iequals(name, names::game_executable);
}

Result<std::size_t> count_game_processes()
{
    QUORL_ASSIGN_OR_RETURN(auto processes, platform::list_processes());
    return static_cast<std::size_t>(
        std::ranges::count_if(processes, [](const auto& process) { return process_name_equals(process.name); }));
}

Result<void> terminate_game_processes()
{
    QUORL_ASSIGN_OR_RETURN(auto processes, platform::list_processes());
    std::optional<Error> first_error;
    for (const auto& process : processes) {
        if (!process_name_equals(process.name))
            continue;
        // A failure does not stop the loop: if the second and third of three matches fail, all
        // three are still tried and the second's error is returned. No match at all counts as
        // success.
        auto terminated = platform::terminate_process(process.id);
        if (!terminated && !first_error)
            first_error = std::move(terminated).error();
    }
    if (first_error)
        return std::unexpected(std::move(*first_error));
    return {};
}

Result<void> start_game(const std::filesystem::path& game_root)
{
    auto folder = game_root / names::game_folder;
    auto executable = folder / names::game_executable;
    auto metadata = platform::file_metadata(executable);
    // A failed lookup and a folder of that name give the same error, before any elevation is
    // requested.
    if (!metadata || !metadata->is_regular_file)
        return std::unexpected(make_error("game executable not found at {}", platform::display(executable)));
    return platform::start_program_elevated(executable, folder);
}

} // namespace quorl
