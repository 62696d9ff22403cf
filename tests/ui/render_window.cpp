// Renders the launcher window in a few typical states to PNG files, for a
// look at the window without a display:
//
//     QT_QPA_PLATFORM=offscreen render_window <output folder>

#include "app_window.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <cstdio>
#include <functional>

using quorl::launcher::AppWindow;

namespace {

// One picture: the file name inside the output folder, and the property writes that bring a new
// window into the state to be drawn.
struct Scene {
    const char* file;
    std::function<void(AppWindow&)> set_up;
};

// Chosen to cover an idle window, one at work with both bars at 47 percent, and a failure whose
// detail text is long.
const Scene scenes[] = {
    {"idle-pt.png",
     [](AppWindow& window) {
         window.set_language_index(0);
         window.set_status_text("Pronto para trabalhar");
     }},
    {"busy-en.png",
     [](AppWindow& window) {
         window.set_language_index(1);
         window.set_busy(true);
         window.set_status_text("Verifying files");
         window.set_detail_text("system_en/l2.exe");
         window.set_file_progress(0.47f);
         window.set_overall_progress(0.47f);
     }},
    {"failure-ru.png",
     [](AppWindow& window) {
         window.set_language_index(3);
         window.set_status_text("Ошибка обновления");
         window.set_detail_text("failed to repair system_en/l2.exe: downloaded object hash mismatch for "
                                "system_en/l2.exe (expected 9f2c41d07a5e, got 03be7781c4aa)");
     }},
};

} // namespace

int main(int argc, char** argv)
{
    // Created before the arguments are counted, because Qt removes the options it knows, such as
    // -platform, from argc and argv. It must also exist before a window is made.
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_window <output folder>\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    // Creates the folder with its missing parents, and succeeds too when it already exists.
    if (!output.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "Error: cannot create %s\n", argv[1]);
        return 1;
    }

    for (const Scene& scene : scenes) {
        // A new window for each scene, so that the busy flag or progress of one does not show in
        // the next.
        auto window = AppWindow::create();
        if (!window) {
            std::fprintf(stderr, "Error: %s\n", window.error().chain().c_str());
            return 1;
        }
        scene.set_up(**window);
        if (auto shown = (*window)->show(); !shown) {
            std::fprintf(stderr, "Error: %s\n", shown.error().chain().c_str());
            return 1;
        }
        // Grabbed after show, with the scene's properties already set.
        const QImage image = (*window)->native_window()->grabWindow();
        const QString path = output.filePath(QString::fromLatin1(scene.file));
        if (!image.save(path)) {
            std::fprintf(stderr, "Error: cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
