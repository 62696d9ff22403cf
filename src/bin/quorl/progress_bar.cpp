/*
 * Draws progress events on a terminal, or logs one line for each stage elsewhere. The engine calls
 * the callback, which goes to show; show tracks the stage and the transfer rate and decides
 * whether draw should repaint. finish removes the line and must run before other output.
 */
#include "progress_bar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorl/languages.hpp"
#include "quorl/platform.hpp"
#include "quorl/status.hpp"

namespace quorl::cli {

namespace {

// Counted in bytes. A line that wrapped would leave its upper row behind, since the redraw clears
// a single row.
constexpr std::size_t line_width = 79;
constexpr std::size_t bar_width = 24;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

} // namespace

ProgressBar::ProgressBar(std::FILE* stream)
    : m_stream(stream)
    , m_terminal(platform::is_terminal(stream))
{
}

// Clears the bar when an early return skips an explicit finish.
ProgressBar::~ProgressBar() { finish(); }

ProgressCallback ProgressBar::callback()
{
    // Captures this, so a callback used after the bar is destroyed would touch freed memory.
    return std::make_shared<const std::function<void(ProgressEvent)>>(
        [this](ProgressEvent event) { show(event); });
}

void ProgressBar::show(const ProgressEvent& event)
{
    // Compared before m_status is overwritten, or no change would ever be seen.
    const bool new_stage = event.status != m_status;
    m_status = event.status;
    if (!m_terminal) {
        if (new_stage) {
            std::string line = localize_status_key(event.status, Language::english);
            if (event.status == status::downloading_manifest && event.detail)
                line += " " + *event.detail;
            fmt::print(m_stream, "{}\n", line);
            std::fflush(m_stream);
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Starts the rate afresh, so that the bytes of one stage do not distort the speed of the next.
    if (new_stage)
        m_rate = TransferRate();
    // Fed on every event that has a byte total, even when the redraw is skipped, so the rate does
    // not depend on drawing.
    if (event.bytes_total > 0)
        m_rate.add(now, event.bytes_done);
    // Hash events always carry current == total: no stage end to show at once.
    const bool stage_done
        = event.total > 0 && event.current == event.total && event.status != status::computing_hash;
    // A new stage and a stage's end are drawn at once; others wait their turn. An event 40 ms
    // after the last draw is skipped, one after 120 ms is drawn.
    if (new_stage || stage_done || now - m_last_draw >= redraw_interval) {
        m_last_draw = now;
        draw(event);
    }
}

void ProgressBar::draw(const ProgressEvent& event)
{
    std::string line = localize_status_key(event.status, Language::english);
    // Hash events count what is done so far; their total is no fixed size.
    if (event.total > 1 && event.status != status::computing_hash) {
        const double fraction = std::min(1.0, static_cast<double>(event.current) / static_cast<double>(event.total));
        // Rounds down: 3 of 8 is 0.375, which gives 9 marks, 15 dots and 37%. The cap at 1.0 above
        // also keeps the dot count from going below zero.
        const auto filled = static_cast<std::size_t>(fraction * bar_width);
        line += fmt::format(" [{}{}] {:3}% {}/{}", std::string(filled, '#'), std::string(bar_width - filled, '.'),
                            static_cast<int>(fraction * 100), event.current, event.total);
    } else if (event.status == status::computing_hash) {
        line += fmt::format(" {}", event.current);
    }
    if (event.bytes_total > 0) {
        // Either value may be absent, and dashes then stand in for it.
        auto rate = m_rate.bytes_per_second();
        auto left = m_rate.time_left(event.bytes_total);
        line += fmt::format(" {} {} left", rate ? format_rate(*rate) : "-- B/s",
                            left ? format_duration(*left) : "-:--");
    }
    if (event.detail)
        line += " " + *event.detail;
    if (line.size() > line_width) {
        line.resize(line_width);
        // Never end inside a UTF-8 sequence.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80))
            line.pop_back();
    }
    // Back to the line's start, then clear it, so a shorter line leaves no tail.
    fmt::print(m_stream, "\r\x1b[2K{}", line);
    std::fflush(m_stream);
    m_drawn = true;
}

void ProgressBar::finish()
{
    // Does nothing when no bar is showing, so calling it again, as the destructor does, is
    // harmless.
    if (m_drawn) {
        fmt::print(m_stream, "\r\x1b[2K");
        std::fflush(m_stream);
        m_drawn = false;
    }
}

} // namespace quorl::cli
