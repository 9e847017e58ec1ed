// git's pkt-line framing, as its long-running filter process speaks it: four
// hexadecimal digits giving a packet's length with themselves, then its
// data; "0000" is a flush, which ends a list or a content.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace opcdir {

// The most data one packet carries.
constexpr std::size_t kPktMaxData = 65516;

// Packets from standard input.
class PktReader {
public:
    enum class Kind { Data, Flush, End };

    // The next packet, its data into payload. End only where input ends
    // before a packet begins. Throws Failure naming standard input on a
    // malformed or cut packet.
    Kind next(std::string& payload);

    // The text lines up to the next flush, each without its "\n"; false
    // when input ended before the first. Throws Failure on a data packet
    // that ends early, as next does.
    bool lines(std::vector<std::string>& out);

private:
    void fill(char* into, std::size_t size, bool& ended);

    std::vector<char> m_buffer = std::vector<char>(1 << 16);
    std::size_t m_at = 0;
    std::size_t m_end = 0;
};

// Packets to standard output, collected until send writes them (a large
// content partly before).
class PktWriter {
public:
    // line and "\n" in one packet.
    void text(const std::string& line);
    // A content in pieces of any size, framed in packets of kPktMaxData
    // bytes as they come (none for no data) and written out as they fill,
    // so that a content of any size goes through a bounded buffer.
    // endContent frames what is left.
    void content(const char* data, std::size_t size);
    void endContent();
    void flush();
    // Writes what was collected; throws as writeToStdout does.
    void send();

private:
    void packet(const char* data, std::size_t size);

    std::string m_out;
    std::string m_pending;  // content not yet framed, less than one packet
};

}  // namespace opcdir
