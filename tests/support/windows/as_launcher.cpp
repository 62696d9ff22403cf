// Stands in for the launcher: run as <root>\QuorlLauncher.exe (a copy of this
// program), it applies exclude_running_executable to a fixed manifest under
// the game root given as its argument and prints the manifest paths it kept,
// one per line.

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "format/manifest.hpp"
#include "updater/running_executable.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: quorl_test_as_launcher GAME_ROOT\n", stderr);
        return 2;
    }
    ::_setmode(::_fileno(stdout), _O_BINARY);
    std::vector<quorl::ManifestEntry> entries {
        { .path = "quorllauncher.exe" },
        { .path = "Launcher-Secundario.exe" },
        { .path = "system_en/l2.exe" },
    };
    auto excluded = quorl::exclude_running_executable(argv[1], entries);
    if (!excluded) {
        std::fprintf(stderr, "Error: %s\n", excluded.error().chain().c_str());
        return 1;
    }
    for (const auto& entry : entries)
        std::printf("%s\n", entry.path.c_str());
    return 0;
}
