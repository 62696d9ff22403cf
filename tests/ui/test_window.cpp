// The launcher window, rendered and clicked for real on Qt's offscreen
// platform: its look at known points, its callbacks, its labels and texts,
// and the window handle across threads.

#include "app_window.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using quorl::launcher::AppWindow;
using quorl::launcher::WindowHandle;

namespace {

// Points in window coordinates, taken from the layout's fixed geometry.
// Top bar children sit at +12, +12; bottom panel children at +16, +375.
constexpr QPoint top_bar(int x, int y) { return {12 + x, 12 + y}; }
// Takes coordinates relative to the bottom panel: panel(24, 38) is the window point (40, 413).
constexpr QPoint panel(int x, int y) { return {16 + x, 375 + y}; }
// Centre of a language button of the three-by-two grid.
constexpr QPoint language_button(int index) { return top_bar(26 + 98 * (index % 3) + 46, (index < 3 ? 7 : 31) + 10); }

// Each of these points is the control's top left corner plus an offset to about its middle. For
// the news link that is (348, 16) plus (35, 12) in the top bar, which makes (395, 40) in the
// window.
constexpr QPoint news_link = top_bar(348 + 35, 16 + 12);
constexpr QPoint discord_link = top_bar(424 + 36, 16 + 12);
constexpr QPoint donations_link = top_bar(502 + 45, 16 + 12);
constexpr QPoint registration_link = top_bar(598 + 57, 16 + 12);
constexpr QPoint minimize_button = top_bar(744 + 11, 16 + 11);
constexpr QPoint close_button = top_bar(772 + 11, 16 + 11);
// The panel's buttons follow the same scheme: (24, 13) plus (63, 25) becomes (103, 413) in the
// window.
constexpr QPoint update_button = panel(24 + 63, 13 + 25);
constexpr QPoint start_button = panel(620 + 75, 9 + 27);

// `top` composited over the opaque `bottom`.
QColor over(QColor top, QColor bottom)
{
    // The top colour counts with its alpha and the bottom with the rest. An alpha of 0xdd is
    // 221/255, so about 87 percent of the result comes from the top. The result is opaque.
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a), top.greenF() * a + bottom.greenF() * (1 - a),
                            top.blueF() * a + bottom.blueF() * (1 - a));
}

// Linear interpolation of all four channels, alpha included: t = 0 gives `from` and t = 1 gives
// `to`. Halfway from #28000000 to #00000000 the alpha is 20.
QColor mix(QColor from, QColor to, double t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t,
                            from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

// What row y of the window shows with the artwork hidden: the window colour
// under the shade overlay.
QColor window_base(int y)
{
    // The gradient is sampled at the middle of the row, over the window's 461 rows. Row 62 gives t
    // = 0.136, which is 32 percent of the way through the first part, so the black shade has an
    // alpha of about 27. Rows up to 193 use the first part, later ones the second.
    const double t = (y + 0.5) / 461;
    const QColor shade = t < 0.42 ? mix(QColor("#28000000"), QColor("#00000000"), t / 0.42)
                                  : mix(QColor("#00000000"), QColor("#ee03020b"), (t - 0.42) / 0.58);
    return over(shade, QColor("#020207"));
}

// Takes a window row, not a top bar one: a probe at top_bar(5, 50) needs row 62 here.
QColor under_top_bar(int y) { return over(QColor("#cc080b12"), window_base(y)); }

// The largest difference in a single channel, so a tolerance of 1 lets each channel be off by one
// step. Alpha is not compared.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

std::string name(QColor colour) { return colour.name().toStdString(); }

// A shown window together with the log of its callbacks. `window` is null when creation failed, so
// tests assert on it before they use anything else. The handlers share ownership of the log, which
// therefore stays valid when this struct is moved.
struct OpenWindow {
    std::unique_ptr<AppWindow> window;
    // Every callback invocation, in order: "open_site", "select_language 3", ...
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();

    QQuickWindow* quick() const { return window->native_window(); }

    // Looks the item up by its objectName at any depth below the window, so the names used in the
    // tests must match those set in the window's markup.
    QQuickItem* item(const char* object_name) const
    {
        auto* found = quick()->findChild<QQuickItem*>(QString::fromLatin1(object_name));
        EXPECT_NE(found, nullptr) << object_name;
        return found;
    }

    QString text_of(const char* object_name) const { return item(object_name)->property("text").toString(); }
};

// Opens a window with a recording handler on each callback the tests look at. It uses EXPECT and
// not ASSERT, because ASSERT can only leave a function that returns void; callers check `window`
// themselves.
OpenWindow open_window()
{
    OpenWindow open;
    auto created = AppWindow::create();
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // window that was created.
    EXPECT_TRUE(created) << created.error().chain();
    if (!created)
        return open;
    open.window = std::move(*created);

    AppWindow& window = *open.window;
    // Makes a handler that appends a fixed name. Each handler holds its own copy of the shared
    // pointer to the log.
    auto record = [events = open.events](std::string name) {
        return [events, name = std::move(name)] { events->push_back(name); };
    };
    window.on_drag_window(record("drag_window"));
    window.on_minimize_window(record("minimize_window"));
    window.on_close_window(record("close_window"));
    // The index goes into the text, so a click on the wrong language button shows up as a
    // different event.
    window.on_select_language([events = open.events](int index) {
        events->push_back("select_language " + std::to_string(index));
    });
    window.on_open_site(record("open_site"));
    window.on_open_discord(record("open_discord"));
    window.on_open_donations(record("open_donations"));
    window.on_open_registration(record("open_registration"));
    window.on_full_check(record("full_check"));
    window.on_start_game(record("start_game"));
    window.on_quick_check(record("quick_check"));

    auto shown = window.show();
    EXPECT_TRUE(shown) << shown.error().chain();
    // Runs the event loop until the window is exposed; grabbing and clicking in the tests start
    // from there.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(open.quick()));
    return open;
}

using Events = std::vector<std::string>;

TEST(Window, StartsWithItsSettingsAndDefaults)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    QQuickWindow* quick = open.quick();

    EXPECT_EQ(quick->title(), "Quorl Launcher");
    // Equal minimum, maximum and current sizes make the window's size fixed. The probe points rely
    // on these dimensions.
    EXPECT_EQ(quick->size(), QSize(826, 461));
    EXPECT_EQ(quick->minimumSize(), QSize(826, 461));
    EXPECT_EQ(quick->maximumSize(), QSize(826, 461));
    EXPECT_TRUE(quick->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(quick->color(), QColor("#020207"));

    EXPECT_EQ(open.window->get_status_text(), "Pronto para trabalhar");
    EXPECT_EQ(open.window->get_language_index(), 0);
    // These values are read from the Qt window's own properties by name.
    EXPECT_EQ(quick->property("detail_text").toString(), "");
    EXPECT_EQ(quick->property("busy").toBool(), false);
    EXPECT_EQ(quick->property("file_progress").toDouble(), 0.0);
    EXPECT_EQ(quick->property("overall_progress").toDouble(), 0.0);
    EXPECT_EQ(quick->property("client_path").toString(), "");

    // The artwork is embedded and decoded with the window.
    QQuickItem* background = open.item("background");
    EXPECT_EQ(background->property("status").toInt(), 1 /* Image.Ready */);
    EXPECT_EQ(background->property("sourceSize").toSize(), QSize(826, 461));

    // Getters read back what the setters wrote, in UTF-8.
    open.window->set_status_text("Готово к работе");
    // An index outside the six languages is kept as it is, neither clamped nor refused.
    open.window->set_language_index(-7);
    EXPECT_EQ(open.window->get_status_text(), "Готово к работе");
    EXPECT_EQ(open.window->get_language_index(), -7);
}

// Compares two whole grabs, so a single changed pixel would fail the test, while the property
// itself must take the new value.
TEST(Window, ClientPathChangesNothingOnScreen)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    const QImage before = open.quick()->grabWindow();
    open.window->set_client_path("C:/Games/Quorl/client");
    EXPECT_EQ(open.quick()->property("client_path").toString(), "C:/Games/Quorl/client");
    EXPECT_EQ(open.quick()->grabWindow(), before);
}

// One row of the drawing test. The steps run in the order of the fields: write properties, move
// the pointer, write again, then read one pixel.
struct PixelCase {
    const char* reason;
    std::function<void(AppWindow&)> before; // properties written before the pointer moves
    std::optional<QPoint> hover;            // where the pointer rests, if anywhere
    std::function<void(AppWindow&)> after;  // properties written while it rests there
    // In window coordinates, like the points above.
    QPoint probe;
    // The final opaque colour on screen; translucent elements are worked out with over() and
    // under_top_bar().
    QColor expected;
};

// Reads one pixel per row from a freshly opened window and compares it with a colour known from
// the layout.
TEST(Window, DrawsItsElementsAtKnownPoints)
{
    const auto nothing = [](AppWindow&) {};
    const auto busy = [](AppWindow& window) { window.set_busy(true); };
    const QColor active_gold("#e0bb68");
    // Left border pixel of a language button, at mid height.
    const auto language_border = [](int index) { return top_bar(26 + 98 * (index % 3), (index < 3 ? 7 : 31) + 10); };

    // On a bordered control the probe at its left edge hits the border and one pixel further in
    // hits the body: x 772 and 773 for the close button. The progress fill spans panel x 168 to
    // 619, which is 452 pixels, so 0.5 fills 226 of them: 393 is the last filled pixel and 394 the
    // first empty one.
    const PixelCase cases[] = {
        {"middle frame line", nothing, {}, nothing, {9, 230}, QColor("#8c8d99")},
        {"outer frame line, 2 pixels wide", nothing, {}, nothing, {7, 230}, QColor("#151820")},
        {"inner frame line", nothing, {}, nothing, {12, 230}, QColor("#2d3448")},
        {"top bar fill", nothing, {}, nothing, top_bar(5, 50), under_top_bar(62)},

        {"close button: red-purple body", nothing, {}, nothing, top_bar(772 + 1, 16 + 10),
         over(QColor("#dd33115f"), under_top_bar(38))},
        {"close button hovered: lighter red body", nothing, close_button, nothing, top_bar(772 + 1, 16 + 10),
         over(QColor("#dd74213b"), under_top_bar(38))},
        {"close button hovered: light border", nothing, close_button, nothing, top_bar(772, 16 + 10), QColor("#d2b6ff")},
        {"minimise button: violet body", nothing, {}, nothing, top_bar(744 + 1, 16 + 10),
         over(QColor("#dd251444"), under_top_bar(38))},
        {"minimise button: border", nothing, {}, nothing, top_bar(744, 16 + 10), QColor("#8b5ad7")},

        {"news link hovered: framed", nothing, news_link, nothing, top_bar(348, 16 + 12), QColor("#c69a4b")},
        {"news link not hovered: no frame", nothing, {}, nothing, top_bar(348, 16 + 12), under_top_bar(40)},

        {"active language button: gold border", nothing, {}, nothing, language_border(0), active_gold},
        {"inactive language button: dark border", nothing, {}, nothing, language_border(1), QColor("#293143")},
        {"inactive language button hovered", nothing, language_button(1), nothing, language_border(1), QColor("#916f39")},
        {"active language button hovered keeps its look", nothing, language_button(0), nothing, language_border(0),
         active_gold},
        {"highlight follows language_index", [](AppWindow& w) { w.set_language_index(4); }, {}, nothing,
         language_border(4), active_gold},
        {"the former highlight goes", [](AppWindow& w) { w.set_language_index(4); }, {}, nothing, language_border(0),
         QColor("#293143")},

        // Flags sit at +5, +4 in their button.
        {"Brazil flag: green body", nothing, {}, nothing, top_bar(26 + 5 + 2, 7 + 4 + 1), QColor("#009b3a")},
        {"Ukraine flag: yellow lower half", nothing, {}, nothing, top_bar(222 + 5 + 10, 7 + 4 + 8), QColor("#ffd700")},
        {"Russia flag: red lower band", nothing, {}, nothing, top_bar(26 + 5 + 10, 31 + 4 + 10), QColor("#d52b1e")},
        {"Spain flag: yellow middle band", nothing, {}, nothing, top_bar(222 + 5 + 14, 31 + 4 + 4), QColor("#f1bf00")},

        {"update button: border", nothing, {}, nothing, panel(24, 13 + 25), QColor("#4c4b57")},
        {"update button hovered: gold border", nothing, update_button, nothing, panel(24, 13 + 25), QColor("#cfa861")},
        {"update button disabled", busy, {}, nothing, panel(24, 13 + 25), QColor("#2d2e33")},
        {"update button disabled ignores hover", busy, update_button, nothing, panel(24, 13 + 25), QColor("#2d2e33")},
        {"update button turns disabled under the pointer", nothing, update_button, busy, panel(24, 13 + 25),
         QColor("#2d2e33")},

        {"start button: border", nothing, {}, nothing, panel(620, 9 + 27), QColor("#d8a9ff")},
        {"start button disabled: flat body", busy, {}, nothing, panel(620 + 4, 9 + 11), QColor("#2a2730")},
        {"start button disabled: border", busy, start_button, nothing, panel(620, 9 + 27), QColor("#55515a")},

        {"accent line, left end", nothing, {}, nothing, panel(0, 1), QColor("#79ccff")},
        {"progress track", nothing, {}, nothing, panel(166, 34 + 3), QColor("#2d3242")},
        {"empty progress bar", nothing, {}, nothing, panel(168, 34 + 2), QColor("#020308")},
        {"progress 0.5: first fill pixel, 2 from the left", [](AppWindow& w) { w.set_file_progress(0.5f); }, {}, nothing,
         panel(168, 34 + 2), QColor("#c15ef3")},
        {"progress 0.5: 226th fill pixel", [](AppWindow& w) { w.set_file_progress(0.5f); }, {}, nothing,
         panel(168 + 225, 34 + 3), QColor("#c15ef3")},
        {"progress 0.5: track after 226 pixels", [](AppWindow& w) { w.set_file_progress(0.5f); }, {}, nothing,
         panel(168 + 226, 34 + 2), QColor("#020308")},
        {"progress below 0 draws nothing", [](AppWindow& w) { w.set_file_progress(-0.25f); }, {}, nothing,
         panel(168, 34 + 2), QColor("#020308")},
        // The start button covers the bar's last two pixels.
        {"overall progress 1: fill ends 2 from the right", [](AppWindow& w) { w.set_overall_progress(1.0f); }, {},
         nothing, panel(166 + 453, 47 + 2), QColor("#79ccff")},
    };

    // Each row opens its own window, so neither properties nor hover state carry over from the row
    // before.
    for (const PixelCase& row : cases) {
        SCOPED_TRACE(row.reason);
        OpenWindow open = open_window();
        ASSERT_TRUE(open.window);
        // Without the artwork every expected colour is known exactly.
        open.item("background")->setVisible(false);
        // Writing before and after the pointer move are separate steps, because a button disabled
        // while already hovered is a different case from one disabled earlier.
        row.before(*open.window);
        if (row.hover) {
            // Qt ignores a move to where the pointer already is, so leave the
            // previous row's spot first: the new window must see the move.
            QTest::mouseMove(open.quick(), {413, 230});
            // The pointer stays here through the grab, so the hovered look is what gets drawn.
            QTest::mouseMove(open.quick(), *row.hover);
        }
        row.after(*open.window);

        // The grab renders the window as it is now, including what `after` has just written.
        const QColor actual = open.quick()->grabWindow().pixelColor(row.probe);
        // One step of slack for the rounding of translucent layers.
        EXPECT_LE(distance(actual, row.expected), 1)
            << "at " << row.probe.x() << "," << row.probe.y() << ": " << name(actual) << ", expected "
            << name(row.expected);
    }
}

// `expected` is the complete log after the click, so an additional or repeated event fails the row
// as much as a missing one.
struct ClickCase {
    const char* reason;
    QPoint point;
    Events expected;
};

// Since the whole log is compared, each row also shows that a click on a control does not start a
// window drag.
TEST(Window, LeftClickOnEachControlInvokesItsCallbackOnce)
{
    const ClickCase cases[] = {
        {"news link", news_link, {"open_site"}},
        {"community link", discord_link, {"open_discord"}},
        {"donations link", donations_link, {"open_donations"}},
        {"registration link", registration_link, {"open_registration"}},
        {"minimise button", minimize_button, {"minimize_window"}},
        {"close button", close_button, {"close_window"}},
        {"update button", update_button, {"full_check"}},
        {"start button", start_button, {"start_game"}},
        {"language 0", language_button(0), {"select_language 0"}},
        {"language 1", language_button(1), {"select_language 1"}},
        {"language 2", language_button(2), {"select_language 2"}},
        {"language 3", language_button(3), {"select_language 3"}},
        {"language 4", language_button(4), {"select_language 4"}},
        {"language 5", language_button(5), {"select_language 5"}},
        {"active language: the window does not filter", language_button(0), {"select_language 0"}},
    };
    // One window serves all rows; clearing the log before each click keeps them apart.
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    for (const ClickCase& row : cases) {
        SCOPED_TRACE(row.reason);
        open.events->clear();
        // A press followed by a release at the same point.
        QTest::mouseClick(open.quick(), Qt::LeftButton, {}, row.point);
        EXPECT_EQ(*open.events, row.expected);
    }
    // The window writes no property itself: clicking a language changes nothing.
    EXPECT_EQ(open.window->get_language_index(), 0);
}

// Dragging starts on the press, not on a finished click, so press and release are sent separately
// here.
TEST(Window, LeftPressOutsideTheControlsInvokesDragWindow)
{
    // Covers the frame, the artwork, the gaps between controls and the items that only display
    // something, such as the status line and progress bars.
    const ClickCase cases[] = {
        {"resize band: the size is fixed", {2, 230}, {"drag_window"}},
        {"outer frame", {7, 230}, {"drag_window"}},
        {"middle frame", {9, 230}, {"drag_window"}},
        {"artwork", {413, 230}, {"drag_window"}},
        {"top bar background", top_bar(5, 50), {"drag_window"}},
        {"upper bolt under the top bar", {20, 20}, {"drag_window"}},
        {"drag strip left of the links", top_bar(342, 28), {"drag_window"}},
        {"drag strip between two links", top_bar(421, 28), {"drag_window"}},
        {"between the window buttons", top_bar(769, 27), {"drag_window"}},
        {"bottom panel background", panel(5, 40), {"drag_window"}},
        {"lower bolt under the panel", {20, 441}, {"drag_window"}},
        {"status line", panel(166 + 40, 13 + 8), {"drag_window"}},
        {"file progress bar", panel(166 + 40, 34 + 3), {"drag_window"}},
        {"overall progress bar", panel(166 + 40, 47 + 3), {"drag_window"}},
        {"detail line", panel(166 + 40, 56 + 6), {"drag_window"}},
    };
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    for (const ClickCase& row : cases) {
        SCOPED_TRACE(row.reason);
        open.events->clear();
        QTest::mousePress(open.quick(), Qt::LeftButton, {}, row.point);
        EXPECT_EQ(*open.events, row.expected);
        // Also leaves no button held down for the next row. The log is not cleared in between, so
        // the second comparison would catch an event raised by the release.
        QTest::mouseRelease(open.quick(), Qt::LeftButton, {}, row.point);
        EXPECT_EQ(*open.events, row.expected) << "the release adds nothing";
    }
}

TEST(Window, RightAndMiddleClicksInvokeNothing)
{
    // Four controls plus two places where a left press would drag the window.
    const QPoint points[] = {news_link, close_button, update_button, start_button, language_button(3), {413, 230},
                             panel(166 + 40, 13 + 8)};
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    // The log is not cleared between rows, so it has to stay empty through both buttons and all
    // the points.
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        for (QPoint point : points) {
            SCOPED_TRACE(testing::Message() << "button " << button << " at " << point.x() << "," << point.y());
            QTest::mouseClick(open.quick(), button, {}, point);
            EXPECT_EQ(*open.events, Events{});
        }
    }
}

// A disabled button still swallows the press: it must not fall through to the background, where it
// would start a drag.
TEST(Window, BusyButtonsIgnoreClicks)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    open.window->set_busy(true);
    for (QPoint point : {update_button, start_button}) {
        SCOPED_TRACE(testing::Message() << "at " << point.x() << "," << point.y());
        QTest::mouseClick(open.quick(), Qt::LeftButton, {}, point);
        EXPECT_EQ(*open.events, Events{}) << "neither the button's callback nor a window move";
    }

    // A press while enabled whose release comes while busy raises nothing.
    open.window->set_busy(false);
    // The press is taken while the button is enabled, and busy is set before the release completes
    // the click.
    QTest::mousePress(open.quick(), Qt::LeftButton, {}, start_button);
    open.window->set_busy(true);
    QTest::mouseRelease(open.quick(), Qt::LeftButton, {}, start_button);
    EXPECT_EQ(*open.events, Events{});

    // Shows that the button recovers. The log holds exactly one event because nothing before this
    // click was allowed to add any.
    open.window->set_busy(false);
    QTest::mouseClick(open.quick(), Qt::LeftButton, {}, start_button);
    EXPECT_EQ(*open.events, Events{"start_game"});
}

// Setting a handler replaces the former one, including the recording handlers from open_window,
// and an empty one switches the callback off.
TEST(Window, HandlersAreReplacedAndMayBeAbsent)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    int first = 0;
    int second = 0;
    open.window->on_open_site([&first] { ++first; });
    open.window->on_open_site([&second] { ++second; });
    // Only the handler set last may run, so `first` stays at 0.
    QTest::mouseClick(open.quick(), Qt::LeftButton, {}, news_link);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    // Empty handlers: the clicks below must do nothing, rather than call an empty function or fall
    // back to an earlier handler.
    open.window->on_open_site({});
    open.window->on_select_language({});
    QTest::mouseClick(open.quick(), Qt::LeftButton, {}, news_link);
    QTest::mouseClick(open.quick(), Qt::LeftButton, {}, language_button(2));
    EXPECT_EQ(second, 1);
    // The recording handlers of these two callbacks were replaced, and no other callback fired.
    EXPECT_EQ(*open.events, Events{});
}

// The texts expected for one language index, as UTF-8, and the language button that should be
// marked active.
struct LabelCase {
    int language_index;
    const char* news;
    const char* donations;
    const char* registration;
    const char* update;
    const char* start;
    int highlighted; // -1: none
};

// Indexes outside 0 to 5, here 6 and -1, show the same Spanish labels as 5, but then no button is
// highlighted.
TEST(Window, LabelsFollowTheLanguageIndex)
{
    const LabelCase cases[] = {
        {0, "NOTÍCIAS", "DOAÇÕES", "CADASTRE-SE", "ATUALIZAR", "INICIAR O JOGO", 0},
        {1, "NEWS", "DONATIONS", "REGISTER", "UPDATE", "START GAME", 1},
        {2, "НОВИНИ", "ДОНАТИ", "РЕЄСТРАЦІЯ", "ОНОВИТИ", "ПОЧАТИ ГРУ", 2},
        {3, "НОВОСТИ", "ДОНАТЫ", "РЕГИСТРАЦИЯ", "ОБНОВИТЬ", "НАЧАТЬ ИГРУ", 3},
        {4, "NOTÍCIAS", "DONATIVOS", "REGISTO", "ATUALIZAR", "INICIAR JOGO", 4},
        {5, "NOTICIAS", "DONACIONES", "REGISTRO", "ACTUALIZAR", "INICIAR JUEGO", 5},
        {6, "NOTICIAS", "DONACIONES", "REGISTRO", "ACTUALIZAR", "INICIAR JUEGO", -1},
        {-1, "NOTICIAS", "DONACIONES", "REGISTRO", "ACTUALIZAR", "INICIAR JUEGO", -1},
    };
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    // The same window goes through all the rows, so the labels must change while it is open and
    // not only when it is created.
    for (const LabelCase& row : cases) {
        SCOPED_TRACE(testing::Message() << "language_index " << row.language_index);
        open.window->set_language_index(row.language_index);
        EXPECT_EQ(open.text_of("newsLink"), QString::fromUtf8(row.news));
        // This label is the same for every index in the table.
        EXPECT_EQ(open.text_of("discordLink"), "DISCORD");
        EXPECT_EQ(open.text_of("donationsLink"), QString::fromUtf8(row.donations));
        EXPECT_EQ(open.text_of("registrationLink"), QString::fromUtf8(row.registration));
        EXPECT_EQ(open.text_of("updateButton"), QString::fromUtf8(row.update));
        EXPECT_EQ(open.text_of("startButton"), QString::fromUtf8(row.start));
        // Checking all six buttons also proves that the former highlight went away. With -1 the
        // comparison is false for each of them.
        for (int index = 0; index < 6; ++index) {
            const std::string button = "languageButton" + std::to_string(index);
            EXPECT_EQ(open.item(button.c_str())->property("active").toBool(), index == row.highlighted) << button;
        }
    }
}

// Both text lines must cut what does not fit and mark the cut, without wrapping or growing beyond
// their width.
TEST(Window, LongTextsEndInAnEllipsisOnOneLine)
{
    struct Case {
        const char* reason;
        std::string text;
        bool truncated;
    };
    std::string long_text;
    // Twelve times 34 characters make 408, far more than the line can hold.
    for (int i = 0; i < 12; ++i)
        long_text += "failed to repair system_en/l2.exe ";
    // The text with a line break is short enough for the width, yet counts as truncated because
    // its second line is dropped.
    const Case cases[] = {
        {"short text", "Verificando arquivos", false},
        {"text far wider than the line", long_text, true},
        {"a line break never starts a second line", "first line\nsecond line", true},
    };
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.reason);
        // Both lines get the same text, since the same limits are checked on each.
        open.window->set_status_text(row.text);
        open.window->set_detail_text(row.text);
        for (const char* line : {"statusLine", "detailLine"}) {
            SCOPED_TRACE(line);
            QQuickItem* text = open.item(line);
            EXPECT_EQ(text->property("lineCount").toInt(), 1);
            EXPECT_EQ(text->property("truncated").toBool(), row.truncated);
            // The width in pixels that the drawn text may take up at most.
            EXPECT_LE(text->property("contentWidth").toDouble(), 456.0);
            EXPECT_EQ(text->property("elide").toInt(), 1 /* Text.ElideRight */);
        }
    }
}

// Fifty tasks posted from another thread must wait until the UI thread handles its events, then
// run there in the order they were posted.
TEST(WindowHandle, PostsFromAWorkerApplyOnTheUiThreadInOrder)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    const WindowHandle handle = open.window->handle();
    EXPECT_EQ(handle.resolve(), open.window.get());

    // Touched only by the posted tasks, which run on this thread.
    auto applied = std::make_shared<std::vector<int>>();
    // This test's thread created the window, so it is the UI thread the tasks are compared with.
    const auto ui_thread = std::this_thread::get_id();
    // Starts as true so that the check below passes only if the worker really ran and got a null
    // pointer.
    bool resolved_on_worker = true;
    std::thread worker([handle, applied, ui_thread, &resolved_on_worker] {
        resolved_on_worker = handle.resolve() != nullptr;
        for (int i = 0; i < 50; ++i) {
            // The task takes its captures by value, because it runs after the worker's loop and
            // the worker itself have ended.
            handle.post([i, applied, ui_thread](AppWindow& window) {
                EXPECT_EQ(std::this_thread::get_id(), ui_thread);
                applied->push_back(i);
                window.set_status_text("update " + std::to_string(i));
            });
        }
    });
    // After the join the worker's result can be read without a race. No events have been processed
    // on this thread yet, so the tasks must still be waiting.
    worker.join();
    EXPECT_FALSE(resolved_on_worker) << "a handle resolves only on the UI thread";
    EXPECT_TRUE(applied->empty()) << "posting hands the task over, it does not run it";

    // Delivers the queued tasks here and now, without a running event loop.
    QCoreApplication::sendPostedEvents();
    // The numbers 0 to 49, so a lost, repeated or reordered task makes the vectors differ.
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*applied, expected);
    // The last task to run decides the text that remains.
    EXPECT_EQ(open.window->get_status_text(), "update 49");
}

// A handle may outlive its window: it then resolves to null, and tasks are dropped whether they
// were queued before the window went or posted later.
TEST(WindowHandle, PostsAfterTheWindowIsGoneAreDropped)
{
    OpenWindow open = open_window();
    ASSERT_TRUE(open.window);
    const WindowHandle handle = open.window->handle();
    // Shared by value with the tasks, so the counter exists for as long as any of them does.
    auto ran = std::make_shared<int>(0);
    handle.post([ran](AppWindow&) { ++*ran; }); // still queued when the window goes

    open.window.reset();
    EXPECT_EQ(handle.resolve(), nullptr);
    // Posts once more from another thread, where the handle cannot know from its own thread that
    // the window is gone.
    std::thread([handle, ran] { handle.post([ran](AppWindow&) { ++*ran; }); }).join();
    handle.post([ran](AppWindow&) { ++*ran; });
    // A default-constructed handle never had a window, and posting to it must be just as harmless.
    WindowHandle().post([ran](AppWindow&) { ++*ran; });
    // Gives any task that was still queued the chance to run, since otherwise a count of zero
    // would prove nothing.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(*ran, 0);
    EXPECT_EQ(WindowHandle().resolve(), nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // Goes first because it parses the flags, among them the one tested below, and takes them out
    // of argc and argv before Qt sees the rest.
    testing::InitGoogleTest(&argc, argv);
    // Test discovery lists the tests at build time, where no display exists.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    // Has to exist before the first window is opened and stay alive until the last test has
    // finished.
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
