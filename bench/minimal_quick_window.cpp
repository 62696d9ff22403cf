// The floor that bench/launcher_startup.sh holds the launcher's start-up
// against: the least a Qt Quick program does to show a window of the
// launcher's size with its background, built with the launcher's compiler and
// flags and its QML compiled the same way (qt_add_qml_module).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/QuorlBench/Floor/MinimalWindow.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}
