// Thin adapters from the part-stream interfaces to standard streams opened
// through FileSystemOps. No buffering, position or counting of their own.
#pragma once

#include <opc/core/FileSystemOps.h>
#include <opc/interfaces/PhysicalPackage.h>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <istream>
#include <ostream>
#include <string>

namespace opc {
namespace fspackage {

template <typename T>
class FileSystemStream : private boost::noncopyable {
public:
    // A stream is held.
    bool isOpen() const { return static_cast<bool>(m_stream); }
    // No stream is held, or the one held is not good.
    bool isBad() const { return !m_stream || m_stream->rdstate() != std::ios_base::goodbit; }
    // The underlying stream's badbit; false when none is held.
    bool hasBadBit() const { return m_stream && (m_stream->rdstate() & std::ios_base::badbit); }
    void release() { m_stream.reset(); }

protected:
    FileSystemStream(FileSystemOps& fs, const std::u16string& path) : m_fs(&fs), m_path(path) {}
    ~FileSystemStream() = default;

    FileSystemOps* m_fs;
    std::u16string m_path;
    boost::shared_ptr<T> m_stream;
};

class FileSystemInputStream : public interfaces::IPhysicalInputStream,
                              public FileSystemStream<std::istream> {
public:
    // Opens at once; throws "Failed to create or open file system input stream".
    FileSystemInputStream(FileSystemOps& fs, const std::u16string& path);
    ~FileSystemInputStream() override;

    void open() override;
    std::streamsize read(char* buffer, std::streamsize count) override;
    bool eof() override;
    void close() override;

private:
    void openForInput();
};

class FileSystemOutputStream : public interfaces::IPhysicalOutputStream,
                               public FileSystemStream<std::ostream> {
public:
    // Creates or truncates the file at once; throws "Failed to create or open
    // file system output stream".
    FileSystemOutputStream(FileSystemOps& fs, const std::u16string& path);
    ~FileSystemOutputStream() override;

    std::streamsize write(const char* data, std::streamsize count) override;
    bool fail() override;
    void flush() override;
    // Flushes, then releases the stream. Closing never hides a lost write:
    // see writeFailed.
    void close() override;

    // Some write or flush of this stream failed, so the file may not hold
    // what the caller wrote. Stays true after close.
    bool writeFailed() const { return m_writeFailed; }

private:
    void noteState();

    bool m_writeFailed = false;
};

}  // namespace fspackage
}  // namespace opc
