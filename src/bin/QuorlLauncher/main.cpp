/*
 * Starts the launcher: makes the application object, runs the launcher with the build's settings
 * and two desktop hooks, then passes its result to exit_launcher.
 */
#include "application.hpp"
#include "client_guard.hpp"
#include "launcher_app.hpp"
#include "links.hpp"

int main(int argc, char** argv)
{
    using namespace quorl::launcher;
    // Held in a local so that it stays alive while the launcher runs.
    auto application = make_application(argc, argv);
    exit_launcher(run_launcher(Settings::from_build(), Desktop {
                                                           .confirm_close_clients = ask_to_close_clients,
                                                           .open_url = open_url,
                                                       }));
}
