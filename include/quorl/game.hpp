#pragma once

// The game client as the launcher sees it: the executable system_en/l2.exe
// under the game root, and the processes named l2.exe on the machine.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "quorl/error.hpp"

namespace quorl {

// Exactly "l2.exe" up to ASCII case: nothing trimmed, no path.
bool process_name_equals(std::string_view name);

// Processes named l2.exe, wherever they were started from.
Result<std::size_t> count_game_processes();
// Tries every process named l2.exe, whatever failed before; the first system
// error, if any. Does not wait for them to exit.
Result<void> terminate_game_processes();

// Starts system_en/l2.exe in its folder with administrator rights; does not wait.
Result<void> start_game(const std::filesystem::path& game_root);

} // namespace quorl
