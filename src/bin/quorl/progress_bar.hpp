#pragma once

// Shows a run's progress on standard error: a bar redrawn in place when that
// is a terminal (with the download speed and the time left while files are
// repaired), otherwise one plain line each time the stage changes.
// Not thread-safe: the engine calls the callback from the one thread that
// drives the run.

#include <chrono>
#include <cstdio>
#include <string>

#include "quorl/transfer_rate.hpp"
#include "quorl/progress.hpp"

namespace quorl::cli {

class ProgressBar {
public:
    explicit ProgressBar(std::FILE* stream = stderr);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Valid while this object lives.
    ProgressCallback callback();
    void show(const ProgressEvent& event);
    // Clears the bar, so that what follows starts on a clean line.
    void finish();

private:
    void draw(const ProgressEvent& event);

    std::FILE* m_stream;
    bool m_terminal;
    bool m_drawn = false;
    std::string m_status;
    std::chrono::steady_clock::time_point m_last_draw {};
    // Of the object bytes while files are repaired.
    TransferRate m_rate;
};

} // namespace quorl::cli
