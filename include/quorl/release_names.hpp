#pragma once

// The fixed names of a release and of the game folder, in one place: what the
// update site serves, what the publisher writes, what the launcher keeps.

#include <string_view>

namespace quorl::names {

// The update site (and the publisher's output folder).
inline constexpr std::string_view index_file = "files.txt";
inline constexpr std::string_view index_signature_file = "files.txt.sig";
// The release keys' signatures of "files.txt", one line per key; the
// single signature above stays for launchers built before there were
// release keys.
inline constexpr std::string_view index_signatures_file = "files.txt.signatures";
// Key statements, "keys/<version>.txt", beside "files.txt".
inline constexpr std::string_view key_statements_folder = "keys";
inline constexpr std::string_view client_manifest_file = "files_client.txt";
inline constexpr std::string_view system_manifest_file = "files_system.txt";
inline constexpr std::string_view patch_list_file = "files_patches.txt";
inline constexpr std::string_view objects_folder = "versionado";
// An object name begins with this: objects_folder and a "/".
inline constexpr std::string_view object_prefix = "versionado/";
inline constexpr std::string_view publisher_cache_file = "cache.sqlite";

// The game folder.
inline constexpr std::string_view game_folder = "system_en";
inline constexpr std::string_view game_executable = "l2.exe";
inline constexpr std::string_view launcher_executable = "QuorlLauncher.exe";
inline constexpr std::string_view secondary_launcher_executable = "Launcher-Secundario.exe";
// What a launcher keeps between runs: the key statement it trusts and the
// highest release it installed. Never deleted by the engine.
inline constexpr std::string_view trust_state_file = ".quorl_trust.json";
// The engine's own files in the game folder, both deleted at every launcher start.
inline constexpr std::string_view hash_cache_file = ".quorl_cache.sqlite";
inline constexpr std::string_view temporary_folder = ".quorl_tmp";
// Where the platform has no lock on a folder itself (Windows), a check holds
// this file, which deletes itself when the check ends.
inline constexpr std::string_view run_lock_file = ".quorl_lock";

} // namespace quorl::names
