/*
 * Turns standard input into packets, and text or content into packets on standard output. Reading
 * goes through one buffer that outlives each call, so bytes read beyond one packet serve the next.
 * Writing gathers framed packets in memory until send. A content's last partial packet is framed
 * only by endContent, which must therefore come before the flush that closes it.
 */
#include "git/PktLine.h"

#include "cli/Errors.h"
#include "package/PartNames.h"
#include "zip/StdStreams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace opcdir {

namespace {

[[noreturn]] void malformed(const std::string& why) {
    throw Failure(kStdinLabel, "", "not git's filter protocol: " + why);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void PktReader::fill(char* into, std::size_t size, bool& ended) {
    // Input ending before the first byte is reported through ended, since only the caller knows
    // whether a packet may stop there; ending later throws.
    ended = false;
    for (std::size_t got = 0; got < size;) {
        if (m_at == m_end) {
            m_at = 0;
            m_end = readSomeStdin(m_buffer.data(), m_buffer.size());
            if (m_end == 0) {
                ended = true;
                if (got == 0) return;
                malformed("the input ends inside a packet");
            }
        }
        const std::size_t n = std::min(size - got, m_end - m_at);
        std::memcpy(into + got, m_buffer.data() + m_at, n);
        m_at += n;
        got += n;
    }
}

PktReader::Kind PktReader::next(std::string& payload) {
    char header[4];
    bool ended = false;
    fill(header, sizeof header, ended);
    if (ended) return Kind::End;
    std::size_t length = 0;
    // The length counts its own four digits: "000a" is 10, so 6 bytes of data follow.
    for (const char c : header) {
        const int digit = hexDigit(c);
        if (digit < 0) malformed("a packet length \"" + printable(std::string(header, 4)) + "\" that is not hexadecimal");
        length = length * 16 + static_cast<std::size_t>(digit);
    }
    if (length == 0) return Kind::Flush;
    if (length < 4 || length > kPktMaxData + 4)
        malformed("a packet length of " + std::to_string(length) + " bytes");
    payload.resize(length - 4);
    fill(&payload[0], payload.size(), ended);
    // The header promised data, so an end that fill merely reports is an error here. "0004" is
    // valid and gives an empty payload.
    if (ended && !payload.empty()) malformed("the input ends inside a packet");
    return Kind::Data;
}

bool PktReader::lines(std::vector<std::string>& out) {
    out.clear();
    std::string payload;
    for (;;) {
        const Kind kind = next(payload);
        if (kind == Kind::Flush) return true;
        if (kind == Kind::End) {
            // Input may end only between lists; a lone flush is an empty list and returns true.
            if (out.empty()) return false;
            malformed("the input ends inside a list");
        }
        if (!payload.empty() && payload.back() == '\n') payload.pop_back();
        out.push_back(payload);
    }
}

void PktWriter::packet(const char* data, std::size_t size) {
    // Four digits and the terminating null. The largest data, 65516 bytes, gives "fff0".
    char header[5];
    std::snprintf(header, sizeof header, "%04zx", size + 4);
    m_out.append(header, 4);
    m_out.append(data, size);
}

void PktWriter::text(const std::string& line) {
    const std::string withEnd = line + "\n";
    packet(withEnd.data(), withEnd.size());
}

void PktWriter::content(const char* data, std::size_t size) {
    while (size > 0) {
        // Full packets skip m_pending only while it is empty, which keeps the bytes in order. From
        // empty, 100000 bytes make one packet and leave 34484 pending.
        if (m_pending.empty() && size >= kPktMaxData) {
            packet(data, kPktMaxData);
            data += kPktMaxData;
            size -= kPktMaxData;
        } else {
            const std::size_t n = std::min(size, kPktMaxData - m_pending.size());
            m_pending.append(data, n);
            data += n;
            size -= n;
            if (m_pending.size() < kPktMaxData) break;
            packet(m_pending.data(), m_pending.size());
            m_pending.clear();
        }
        if (m_out.size() >= (1u << 20)) send();
    }
}

void PktWriter::endContent() {
    if (!m_pending.empty()) packet(m_pending.data(), m_pending.size());
    m_pending.clear();
}

void PktWriter::flush() {
    m_out += "0000";
}

void PktWriter::send() {
    writeToStdout(m_out.data(), m_out.size());
    m_out.clear();
}

}  // namespace opcdir
