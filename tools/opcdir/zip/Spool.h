// Bytes kept to be read again: in memory up to a bound, past it in a
// scratch file of no name, so that what the process holds stays bounded
// whatever the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace opcdir {

class Spool {
public:
    static constexpr std::size_t kInMemory = 8u << 20;

    explicit Spool(std::size_t inMemory = kInMemory);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends at the end. Where no scratch file can be made or written,
    // the bytes stay in memory instead: nothing is lost for want of space.
    void append(const char* data, std::size_t size);
    void clear();

    std::uint64_t size() const { return m_size; }
    // The bytes, while they are in memory (null once in a file).
    const std::shared_ptr<std::string>& memory() const { return m_memory; }
    // The scratch file holding them, else -1.
    int descriptor() const { return m_fd; }

    // Hands every byte to sink in order. Throws Failure naming label when
    // the scratch file cannot be read, Interrupted on a signal.
    void replay(const std::string& label, const std::function<void(const char*, std::size_t)>& sink) const;

private:
    bool moveToFile();
    bool writeFile(const char* data, std::size_t size, std::uint64_t at);
    void dropFile();

    std::size_t m_inMemory;
    std::shared_ptr<std::string> m_memory;
    int m_fd = -1;
    bool m_fileFailed = false;  // a scratch file failed once: memory from then on
    std::uint64_t m_size = 0;
};

// Reads size bytes of the file fd from offset at into buffer (fewer at its
// end); throws Failure naming label when it cannot.
std::size_t readScratchAt(int fd, std::uint64_t at, char* buffer, std::size_t size, const std::string& label);

}  // namespace opcdir
