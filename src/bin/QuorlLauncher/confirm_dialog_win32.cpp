/*
 * Supplies the dialog through the Windows API, so a QGuiApplication without widgets is enough.
 */
#include "application.hpp"
#include "client_guard.hpp"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <QString>

namespace quorl::launcher {

bool ask_to_close_clients(std::size_t count)
{
    auto text = QString::fromStdString(close_clients_question(count)).toStdWString();
    int answer = ::MessageBoxW(nullptr, text.c_str(), L"Quorl Updater", MB_YESNO | MB_ICONWARNING);
    // MessageBoxW returns 0 when it fails, so a box that could not be shown counts as a refusal.
    return answer == IDYES;
}

std::unique_ptr<QGuiApplication> make_application(int& argc, char** argv)
{
    return std::make_unique<QGuiApplication>(argc, argv);
}

} // namespace quorl::launcher
