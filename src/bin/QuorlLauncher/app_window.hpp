#pragma once

// The launcher's single window (ui/Launcher.qml) as the application sees it:
// properties the application writes, callbacks it receives, the native window
// for the chrome handlers, and a handle through which other threads reach it.
//
// Threads: an AppWindow is created, used and destroyed on the UI thread, the
// thread that owns the QGuiApplication, which must outlive the window. Only
// WindowHandle may be used from other threads.

#include <quorl/error.hpp>

#include <QObject>
#include <QPoint>
#include <QRect>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QQmlEngine;
class QQuickWindow;

namespace quorl::launcher {

class AppWindow;

// A weak, copyable reference to the window that any thread may hold.
class WindowHandle {
public:
    // A handle to no window: resolves to nothing, drops every post.
    WindowHandle() = default;

    // The window when called on the UI thread while the window lives;
    // otherwise nullptr.
    AppWindow* resolve() const;

    // Hands `task` to the UI thread, which runs it with the window. Never
    // blocks; callable from any thread. Tasks run in the order of their post
    // calls. A task is dropped unrun when the window is gone at post time or
    // is destroyed before the task's turn comes.
    void post(std::function<void(AppWindow&)> task) const;

private:
    friend class AppWindow;
    struct Shared;
    explicit WindowHandle(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

class AppWindow final : public QObject {
    Q_OBJECT

public:
    // Builds the window, hidden, with every default in place and the embedded
    // background decoded. Needs a QGuiApplication created on this thread,
    // which becomes the UI thread; fails when there is none or the platform
    // offers no screen.
    static Result<std::unique_ptr<AppWindow>> create();
    ~AppWindow() override;

    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Properties. Texts are UTF-8 (invalid sequences show as U+FFFD). Every
    // dependent element shows the new value by the next frame.
    void set_status_text(std::string_view text);
    void set_detail_text(std::string_view text);
    // Fill fractions; callers keep them within 0-1 (below 0 shows empty).
    void set_file_progress(float fraction);
    void set_overall_progress(float fraction);
    // While true the update and start buttons are disabled.
    void set_busy(bool busy);
    // 0 PT-BR, 1 EN-US, 2 UA, 3 RU, 4 PT-PT, 5 ES; other values show the
    // Spanish labels and highlight no language button.
    void set_language_index(int index);
    // Stored for the application; nothing shows it.
    void set_client_path(std::string_view path);

    std::string get_status_text() const;
    int get_language_index() const;

    // Callbacks, invoked on the UI thread while the event loop runs. Each
    // holds at most one handler; registering again replaces it, and a
    // callback without a handler does nothing. A handler must not destroy
    // the window.
    void on_drag_window(std::function<void()> handler);
    void on_minimize_window(std::function<void()> handler);
    void on_close_window(std::function<void()> handler);
    void on_select_language(std::function<void(int)> handler);
    void on_open_site(std::function<void()> handler);
    void on_open_discord(std::function<void()> handler);
    void on_open_donations(std::function<void()> handler);
    void on_open_registration(std::function<void()> handler);
    void on_full_check(std::function<void()> handler);
    void on_start_game(std::function<void()> handler);
    // No control raises it; the application may register a handler anyway.
    void on_quick_check(std::function<void()> handler);

    // Fails when the platform cannot create the native window.
    Result<void> show();
    void hide();

    WindowHandle handle() const;

    // The native window, owned by this object.
    QQuickWindow* native_window() const noexcept { return m_window.get(); }
    // A move driven by the window system, as from a title bar; false when the
    // platform refuses.
    bool start_system_move();
    void minimize();
    // Geometry in Qt's device-independent pixels: the monitor that holds the
    // window, and the window with its (empty) frame.
    QRect monitor_geometry() const;
    QRect outer_geometry() const;
    void move_outer_to(QPoint position);

private slots:
    void raise_drag_window();
    void raise_minimize_window();
    void raise_close_window();
    void raise_select_language(int index);
    void raise_open_site();
    void raise_open_discord();
    void raise_open_donations();
    void raise_open_registration();
    void raise_full_check();
    void raise_start_game();
    void raise_quick_check();

private:
    AppWindow();
    Result<void> load();

    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    std::shared_ptr<WindowHandle::Shared> m_shared;

    std::function<void()> m_drag_window;
    std::function<void()> m_minimize_window;
    std::function<void()> m_close_window;
    std::function<void(int)> m_select_language;
    std::function<void()> m_open_site;
    std::function<void()> m_open_discord;
    std::function<void()> m_open_donations;
    std::function<void()> m_open_registration;
    std::function<void()> m_full_check;
    std::function<void()> m_start_game;
    std::function<void()> m_quick_check;
};

} // namespace quorl::launcher
