/*
 * Carries status and progress from the launcher to its window. The posting functions move their
 * arguments into a closure, and apply_status or apply_progress later runs it against the window.
 * The language is read at that point, so a key posted before a language change appears in the
 * newly selected language.
 */
#include "status_reporting.hpp"

#include <algorithm>

#include "quorl/status.hpp"

namespace quorl::launcher {

void set_status_details(const WindowHandle& window, std::string status_key, DetailsList details, bool busy)
{
    // Captured by value: the caller's strings may be gone before the closure runs.
    window.post([status_key = std::move(status_key), details = std::move(details), busy](AppWindow& target) {
        apply_status(target, status_key, details, busy);
    });
}

void set_status(const WindowHandle& window, std::string status_key, std::string detail, bool busy)
{
    DetailsList details;
    details.fill(detail);
    set_status_details(window, std::move(status_key), std::move(details), busy);
}

void update_progress(const WindowHandle& window, ProgressEvent event)
{
    window.post([event = std::move(event)](AppWindow& target) { apply_progress(target, event); });
}

void apply_status(AppWindow& window, const std::string& status_key, const DetailsList& details, bool busy)
{
    // Used for final statuses alone: the in-sync key fills both bars, any other key empties them.
    const float bar = status_key == status::client_in_sync ? 1.0f : 0.0f;
    const Language language = language_from_index(window.get_language_index());
    window.set_status_text(localize_status_key(status_key, language));
    window.set_detail_text(in_language(details, language));
    window.set_busy(busy);
    // A start status leaves the bars where they were; a final one fills or empties them.
    if (!busy) {
        window.set_overall_progress(bar);
        window.set_file_progress(bar);
    }
}

void apply_progress(AppWindow& window, const ProgressEvent& event)
{
    // A total of 0 gives an empty bar instead of a division by zero, and 12 of 10 is capped at
    // 1.0.
    const float fraction = event.total == 0
        ? 0.0f
        : std::min(1.0f, static_cast<float>(event.current) / static_cast<float>(event.total));
    window.set_busy(true);
    window.set_status_text(localize_status_key(event.status, language_from_index(window.get_language_index())));
    window.set_detail_text(event.detail.value_or(std::string()));
    window.set_overall_progress(fraction);
    window.set_file_progress(fraction);
}

} // namespace quorl::launcher
