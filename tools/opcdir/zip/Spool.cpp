/*
 * Keeps appended bytes in a string until an append would pass the bound, then copies them to a
 * scratch file and goes on writing there. Either m_memory or m_fd holds the bytes, and m_size
 * counts them in both cases. When the file cannot be made or written, the bytes are kept in memory
 * from then on. replay reads both forms from the start.
 */
#include "zip/Spool.h"

#include "cli/Errors.h"
#include "platform/Signals.h"
#include "platform/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace opcdir {

std::size_t readScratchAt(int fd, std::uint64_t at, char* buffer, std::size_t size, const std::string& label) {
    if (!seekDescriptor(fd, static_cast<std::int64_t>(at)))
        throw Failure(label, "", std::string("could not read the scratch file: ") + std::strerror(errno));
    std::size_t got = 0;
    // A read may return less than was asked, so this goes on until the buffer is full or the file
    // ends.
    while (got < size) {
        const std::ptrdiff_t n = readDescriptor(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(label, "", std::string("could not read the scratch file: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Spool::Spool(std::size_t inMemory) : m_inMemory(inMemory), m_memory(std::make_shared<std::string>()) {}

Spool::~Spool() {
    dropFile();
}

void Spool::dropFile() {
    if (m_fd >= 0) closeDescriptor(m_fd);
    m_fd = -1;
}

void Spool::clear() {
    dropFile();
    // A new string, not an emptied one, so that a holder of the pointer from memory() keeps its
    // bytes. m_fileFailed stays set, so a spool whose file failed once remains in memory.
    m_memory = std::make_shared<std::string>();
    m_size = 0;
}

bool Spool::writeFile(const char* data, std::size_t size, std::uint64_t at) {
    for (std::size_t done = 0; done < size;) {
        const std::ptrdiff_t n = writeDescriptorAt(m_fd, data + done, size - done, at + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Spool::moveToFile() {
    m_fd = openScratchFile();
    if (m_fd < 0) return false;
    if (!writeFile(m_memory->data(), m_memory->size(), 0)) {
        dropFile();
        return false;
    }
    // Let go only once the whole copy is written; until then a failure leaves m_memory as it was.
    m_memory.reset();
    return true;
}

void Spool::append(const char* data, std::size_t size) {
    if (size == 0) return;
    // With a bound of 100 and 90 bytes held, an append of 10 stays in memory and one of 11 moves
    // to the file.
    if (m_fd < 0 && !m_fileFailed && m_size + size > m_inMemory && !moveToFile()) m_fileFailed = true;
    if (m_fd >= 0) {
        // m_size grows only after the whole write, so the bytes of a write cut short lie past it
        // and are not read back.
        if (writeFile(data, size, m_size)) {
            m_size += size;
            return;
        }
        // Out of space for it: what the file holds comes back into memory.
        auto back = std::make_shared<std::string>(static_cast<std::size_t>(m_size), '\0');
        back->resize(readScratchAt(m_fd, 0, &(*back)[0], back->size(), ""));
        if (back->size() != m_size) throw Failure("", "", "could not read back the scratch file");
        dropFile();
        m_memory = std::move(back);
        m_fileFailed = true;
    }
    m_memory->append(data, size);
    m_size += size;
}

void Spool::replay(const std::string& label, const std::function<void(const char*, std::size_t)>& sink) const {
    constexpr std::size_t kPiece = 1u << 20;
    if (m_fd < 0) {
        for (std::size_t at = 0; at < m_memory->size(); at += kPiece) {
            throwIfInterrupted();
            sink(m_memory->data() + at, std::min(kPiece, m_memory->size() - at));
        }
        return;
    }
    // No larger than what is held, so a small spool does not cost a full piece.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, kPiece)));
    for (std::uint64_t at = 0; at < m_size;) {
        throwIfInterrupted();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, m_size - at));
        const std::size_t n = readScratchAt(m_fd, at, buffer.data(), want, label);
        if (n != want) throw Failure(label, "", "could not read the scratch file: it is shorter than was written");
        sink(buffer.data(), n);
        at += n;
    }
}

}  // namespace opcdir
