/*
 * Draws a percentage on one line of standard error, rewriting it in place until finish or the
 * destructor ends it; m_shown gates the output, so nothing is printed for a small job or without a
 * terminal.
 */
#include "cli/Progress.h"

#include "platform/System.h"

#include <cstdio>

namespace opcdir {

Progress::Progress(std::string label, std::uint64_t totalBytes)
    : m_label(std::move(label)), m_terminal(isTerminal(2)) {
    m_shown = totalBytes >= kLargeBytes && m_terminal;
}

void Progress::noteBytes(std::uint64_t bytesSoFar) {
    if (!m_shown && bytesSoFar >= kLargeBytes && m_terminal && !m_finished) m_shown = true;
}

Progress::~Progress() {
    // A line left open by a failure is ended so that the message starts afresh.
    if (m_shown && m_lastPercent >= 0 && !m_finished) std::fputc('\n', stderr);
}

void Progress::update(double fraction) {
    if (!m_shown) return;
    const int percent = fraction <= 0 ? 0 : fraction >= 1 ? 100 : static_cast<int>(fraction * 100);
    // Calls within one percent print once: 0.421 and 0.429 both give 42.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    std::fprintf(stderr, "\r%s: %3d%%", m_label.c_str(), percent);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!m_shown) return;
    update(1.0);
    std::fputc('\n', stderr);
    m_finished = true;
}

}  // namespace opcdir
