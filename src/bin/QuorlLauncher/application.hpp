#pragma once

#include <QGuiApplication>

#include <memory>

namespace quorl::launcher {

// The application object the running-client question needs: a QApplication
// where that question is a Qt message box (Linux), a QGuiApplication where it
// is the system's own (Windows), so the Windows build carries no Qt Widgets.
// Implemented beside ask_to_close_clients, in the file chosen for the platform.
std::unique_ptr<QGuiApplication> make_application(int& argc, char** argv);

} // namespace quorl::launcher
