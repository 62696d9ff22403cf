/*
 * Supplies the dialog and the application object for builds using Qt Widgets; QMessageBox is a
 * widget and therefore needs the QApplication made here.
 */
#include "application.hpp"
#include "client_guard.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace quorl::launcher {

bool ask_to_close_clients(std::size_t count)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorl Updater"),
                    QString::fromStdString(close_clients_question(count)), QMessageBox::Yes | QMessageBox::No);
    // exec() blocks until answered; anything but Yes counts as a refusal.
    return box.exec() == QMessageBox::Yes;
}

std::unique_ptr<QGuiApplication> make_application(int& argc, char** argv)
{
    return std::make_unique<QApplication>(argc, argv);
}

} // namespace quorl::launcher
