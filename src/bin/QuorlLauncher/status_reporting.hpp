#pragma once

// How every part of the launcher writes to the window: by posting an update
// that the UI thread applies, in posting order. Callable from any thread;
// never touches the window directly, and returns before the update is applied.

#include <string>

#include "app_window.hpp"
#include "quorl/languages.hpp"
#include "quorl/progress.hpp"

namespace quorl::launcher {

void set_status_details(const WindowHandle& window, std::string status_key, DetailsList details, bool busy);
// The same detail in every language.
void set_status(const WindowHandle& window, std::string status_key, std::string detail, bool busy);
void update_progress(const WindowHandle& window, ProgressEvent event);

// The UI-thread halves of the two posts.
void apply_status(AppWindow& window, const std::string& status_key, const DetailsList& details, bool busy);
void apply_progress(AppWindow& window, const ProgressEvent& event);

} // namespace quorl::launcher
