/*
 * Loads the window from its QML description and joins it to C++ in both directions. Setters write
 * named properties on the QML root, while the root's signals reach private slots that forward to
 * whichever handler is registered. Creation first loads and connects the window and only then
 * publishes its pointer in a block shared with the handles, so a handle resolves only to a fully
 * loaded window. Destruction goes the other way: the pointer is cleared first, then the QML
 * objects are released. The accessors use m_window unchecked, because create() returns only
 * windows whose load() succeeded.
 */
#include "app_window.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <cassert>
#include <mutex>
#include <utility>

// The QML module is a static library; this pulls its plugin into every binary
// that links quorl_window.
Q_IMPORT_QML_PLUGIN(QuorlLauncherPlugin)

namespace quorl::launcher {

namespace {

constexpr auto window_description = "qrc:/Quorl/Launcher/Launcher.qml";

// The length is passed explicitly because a string_view need not end in a null character.
QString to_qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Copied first so that a handler may replace itself while it runs.
template <class... Args>
void call(const std::function<void(Args...)>& handler, Args... args)
{
    // An empty std::function tests false; invoking it would throw std::bad_function_call, so this
    // test is what makes an unregistered callback harmless.
    if (auto copy = handler)
        copy(args...);
}

} // namespace

// The one lock of the window: it makes a post and the window's destruction
// exclusive, so a post never reaches a destroyed object and nothing is posted
// once ~AppWindow has begun. Held only for the length of a queueing call.
struct WindowHandle::Shared {
    std::mutex mutex;
    AppWindow* window = nullptr; // guarded by mutex; null once the window is gone
};

WindowHandle::WindowHandle(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

// The thread test is what keeps the returned pointer usable after the lock is released: the window
// is destroyed on this same thread, so that cannot happen in the middle of the caller's own work.
AppWindow* WindowHandle::resolve() const
{
    if (!m_shared)
        return nullptr;
    std::lock_guard lock(m_shared->mutex);
    AppWindow* window = m_shared->window;
    if (window == nullptr || window->thread() != QThread::currentThread())
        return nullptr;
    return window;
}

// The closure keeps its own reference to the shared block, so the check at run time works even if
// every handle has gone by then.
void WindowHandle::post(std::function<void(AppWindow&)> task) const
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->window == nullptr)
        return;
    // Queued on the window object itself: Qt discards what is still queued
    // when the object is destroyed, and the check below covers the rest.
    QMetaObject::invokeMethod(
        m_shared->window,
        [shared = m_shared, task = std::move(task)] {
            // resolve() releases the mutex before the task starts, so a task may post again. The
            // connection must stay queued: run directly on the UI thread, this lambda would lock
            // the mutex that post() still holds.
            if (AppWindow* window = WindowHandle(shared).resolve())
                task(*window);
        },
        Qt::QueuedConnection);
}

// The shared pointer stays null until create() sets it, so handles resolve to nothing while
// loading is under way.
AppWindow::AppWindow()
    : m_engine(std::make_unique<QQmlEngine>())
    , m_shared(std::make_shared<WindowHandle::Shared>())
{
}

AppWindow::~AppWindow()
{
    {
        // The inner scope frees the mutex before the QML objects are torn down; a post arriving
        // during teardown then finds null and returns at once.
        std::lock_guard lock(m_shared->mutex);
        m_shared->window = nullptr;
    }
    // The window goes before the engine that created it.
    m_window.reset();
    m_engine.reset();
}

Result<std::unique_ptr<AppWindow>> AppWindow::create()
{
    // qobject_cast gives null for a null pointer as well, so this rejects both a missing
    // application and a plain QCoreApplication.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return std::unexpected(Error("cannot create the window: no QGuiApplication exists"));
    assert(QThread::currentThread() == QCoreApplication::instance()->thread());
    if (QGuiApplication::primaryScreen() == nullptr)
        return std::unexpected(make_error("cannot create the window: the {} platform offers no screen",
                                          QGuiApplication::platformName().toStdString()));

    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<AppWindow> window(new AppWindow());
    // If loading fails, the local unique_ptr destroys the partly built object; the destructor
    // copes with an m_window that was never set.
    QUORL_TRY(window->load());
    {
        // Published last, under the same mutex that resolve() and post() take, so no other thread
        // sees the pointer before the window is ready.
        std::lock_guard lock(window->m_shared->mutex);
        window->m_shared->window = window.get();
    }
    return window;
}

Result<void> AppWindow::load()
{
    QQmlComponent component(m_engine.get(), QUrl(QString::fromLatin1(window_description)));
    // Held as a plain QObject until its type is known, so a root that is not a window is deleted
    // on the error return.
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        return std::unexpected(make_error("cannot load the window description {}: {}", window_description,
                                          component.errorString().trimmed().toStdString()));
    }
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (window == nullptr)
        return std::unexpected(make_error("the window description {} is not a window", window_description));
    // Ownership moves from root to m_window; without the release both smart pointers would delete
    // the same object.
    root.release();
    m_window.reset(window);

    // One signal of the QML root and the slot of this class that receives it; the parameter lists
    // in both strings have to agree.
    struct Route {
        const char* signal;
        const char* slot;
    };
    // SIGNAL/SLOT strings, since the signals exist only in the QML
    // description's meta-object.
    const Route routes[] = {
        {SIGNAL(drag_window()), SLOT(raise_drag_window())},
        {SIGNAL(minimize_window()), SLOT(raise_minimize_window())},
        {SIGNAL(close_window()), SLOT(raise_close_window())},
        {SIGNAL(select_language(int)), SLOT(raise_select_language(int))},
        {SIGNAL(open_site()), SLOT(raise_open_site())},
        {SIGNAL(open_discord()), SLOT(raise_open_discord())},
        {SIGNAL(open_donations()), SLOT(raise_open_donations())},
        {SIGNAL(open_registration()), SLOT(raise_open_registration())},
        {SIGNAL(full_check()), SLOT(raise_full_check())},
        {SIGNAL(start_game()), SLOT(raise_start_game())},
        {SIGNAL(quick_check()), SLOT(raise_quick_check())},
    };
    // String-based connections are resolved at run time, so a signal missing from the QML compiles
    // and shows up only as a false result here. Its text for drag_window is "2drag_window()",
    // which the error reports as drag_window().
    for (const Route& route : routes) {
        if (!connect(window, route.signal, this, route.slot)) {
            // Skip the leading digit that SIGNAL() adds.
            return std::unexpected(
                make_error("the window description {} lacks the signal {}", window_description, route.signal + 1));
        }
    }
    return {};
}

// The name has to match a property declared in the QML root. For an undeclared name setProperty
// only attaches a dynamic property, which no QML binding follows. The same holds for the setters
// below.
void AppWindow::set_status_text(std::string_view text)
{
    m_window->setProperty("status_text", to_qstring(text));
}

void AppWindow::set_detail_text(std::string_view text)
{
    m_window->setProperty("detail_text", to_qstring(text));
}

// Widened to double, the type behind a QML real; the value is not clamped here.
void AppWindow::set_file_progress(float fraction)
{
    m_window->setProperty("file_progress", static_cast<double>(fraction));
}

void AppWindow::set_overall_progress(float fraction)
{
    m_window->setProperty("overall_progress", static_cast<double>(fraction));
}

void AppWindow::set_busy(bool busy)
{
    m_window->setProperty("busy", busy);
}

void AppWindow::set_language_index(int index)
{
    m_window->setProperty("language_index", index);
}

void AppWindow::set_client_path(std::string_view path)
{
    m_window->setProperty("client_path", to_qstring(path));
}

// Read back from the QML object, since no C++ copy is kept. select_language relies on this to find
// which status is on show before translating it.
std::string AppWindow::get_status_text() const
{
    return m_window->property("status_text").toString().toStdString();
}

int AppWindow::get_language_index() const
{
    return m_window->property("language_index").toInt();
}

// Registration just overwrites the stored function, without a lock, so it belongs on the UI
// thread, where the slots read it. Passing an empty function removes the handler.
void AppWindow::on_drag_window(std::function<void()> handler) { m_drag_window = std::move(handler); }
void AppWindow::on_minimize_window(std::function<void()> handler) { m_minimize_window = std::move(handler); }
void AppWindow::on_close_window(std::function<void()> handler) { m_close_window = std::move(handler); }
void AppWindow::on_select_language(std::function<void(int)> handler) { m_select_language = std::move(handler); }
void AppWindow::on_open_site(std::function<void()> handler) { m_open_site = std::move(handler); }
void AppWindow::on_open_discord(std::function<void()> handler) { m_open_discord = std::move(handler); }
void AppWindow::on_open_donations(std::function<void()> handler) { m_open_donations = std::move(handler); }
void AppWindow::on_open_registration(std::function<void()> handler) { m_open_registration = std::move(handler); }
void AppWindow::on_full_check(std::function<void()> handler) { m_full_check = std::move(handler); }
void AppWindow::on_start_game(std::function<void()> handler) { m_start_game = std::move(handler); }
void AppWindow::on_quick_check(std::function<void()> handler) { m_quick_check = std::move(handler); }

// These slots are found by name through the strings in load(), so renaming one or changing its
// parameters means changing its route too.
void AppWindow::raise_drag_window() { call(m_drag_window); }
void AppWindow::raise_minimize_window() { call(m_minimize_window); }
void AppWindow::raise_close_window() { call(m_close_window); }
// The index is passed on exactly as the QML sent it; range handling is left to the handler.
void AppWindow::raise_select_language(int index) { call(m_select_language, index); }
void AppWindow::raise_open_site() { call(m_open_site); }
void AppWindow::raise_open_discord() { call(m_open_discord); }
void AppWindow::raise_open_donations() { call(m_open_donations); }
void AppWindow::raise_open_registration() { call(m_open_registration); }
void AppWindow::raise_full_check() { call(m_full_check); }
void AppWindow::raise_start_game() { call(m_start_game); }
void AppWindow::raise_quick_check() { call(m_quick_check); }

Result<void> AppWindow::show()
{
    m_window->show();
    // handle() is the platform's window behind the QQuickWindow, which show() creates on demand;
    // null afterwards means that creation failed.
    if (m_window->handle() == nullptr)
        return std::unexpected(Error("the platform could not create the launcher window"));
    return {};
}

void AppWindow::hide()
{
    m_window->hide();
}

WindowHandle AppWindow::handle() const
{
    return WindowHandle(m_shared);
}

bool AppWindow::start_system_move()
{
    return m_window->startSystemMove();
}

void AppWindow::minimize()
{
    m_window->showMinimized();
}

QRect AppWindow::monitor_geometry() const
{
    const QScreen* screen = m_window->screen();
    // Without a screen the result is an empty rectangle at 0,0, for which the launcher's centring
    // arithmetic yields position 0,0.
    return screen != nullptr ? screen->geometry() : QRect();
}

QRect AppWindow::outer_geometry() const
{
    return m_window->frameGeometry();
}

// Positions the frame's corner, not the content's, so that it matches the rectangle
// outer_geometry() returns.
void AppWindow::move_outer_to(QPoint position)
{
    m_window->setFramePosition(position);
}

} // namespace quorl::launcher
