// The progress line of pack and unpack.
#pragma once

#include <cstdint>
#include <string>

namespace opcdir {

// A percentage line on standard error, shown only for large jobs and only
// when standard error is a terminal.
class Progress {
public:
    Progress(std::string label, std::uint64_t totalBytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(double fraction);
    // For a job whose size is learnt as it goes: the line is shown from the
    // moment bytesSoFar makes it a large job.
    void noteBytes(std::uint64_t bytesSoFar);
    // Ends the line; call on success only, so a failure message starts a line.
    void finish();

    static constexpr std::uint64_t kLargeBytes = 8u << 20;

private:
    std::string m_label;
    bool m_shown;
    bool m_terminal;
    int m_lastPercent = -1;
    bool m_finished = false;
};

}  // namespace opcdir
