#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "client_guard.hpp"
#include "launcher_app.hpp"
#include "links.hpp"

int main(int argc, char** argv)
{
    using namespace quorl::launcher;
    // QApplication rather than QGuiApplication: the Linux build asks its
    // running-client question with a Qt message box.
    QApplication application(argc, argv);

    auto launcher = Launcher::start(Settings::from_build(), Desktop {
                                                                .confirm_close_clients = ask_to_close_clients,
                                                                .open_url = open_url,
                                                            });
    if (!launcher) {
        std::fprintf(stderr, "Error: %s\n", launcher.error().chain().c_str());
        return 1;
    }
    int status = application.exec();
    launcher->reset();

    // Checks still running are not waited for: their posts find no window,
    // and the next start clears what they left in the game root. Ending here,
    // without static destructors, keeps them from running into torn-down state.
    std::fflush(nullptr);
    std::quick_exit(status == 0 ? 0 : 1);
}
