#include "FileSystemStream.h"

namespace opc {
namespace fspackage {

FileSystemInputStream::FileSystemInputStream(FileSystemOps& fs, const std::u16string& path)
    : FileSystemStream<std::istream>(fs, path) {
    openForInput();
}

FileSystemInputStream::~FileSystemInputStream() {
    close();
}

void FileSystemInputStream::openForInput() {
    boost::system::error_code ec;
    m_stream = m_fs->createInputStream(m_path, std::ios_base::in | std::ios_base::binary, ec);
    // The core call's own code is deliberately not passed on.
    if (ec) throw Exception("Failed to create or open file system input stream");
}

void FileSystemInputStream::open() {
    if (!m_stream) openForInput();
}

std::streamsize FileSystemInputStream::read(char* buffer, std::streamsize count) {
    // The standard streams leave a negative count undefined.
    if (count < 0 || isBad()) return 0;
    m_stream->read(buffer, count);
    return m_stream->gcount();
}

bool FileSystemInputStream::eof() {
    return isBad();
}

void FileSystemInputStream::close() {
    release();
}

FileSystemOutputStream::FileSystemOutputStream(FileSystemOps& fs, const std::u16string& path)
    : FileSystemStream<std::ostream>(fs, path) {
    boost::system::error_code ec;
    m_stream = m_fs->createOutputStream(m_path, std::ios_base::out | std::ios_base::binary, ec);
    if (ec) throw Exception("Failed to create or open file system output stream");
}

FileSystemOutputStream::~FileSystemOutputStream() {
    close();
}

void FileSystemOutputStream::noteState() {
    if (m_stream && (m_stream->rdstate() & (std::ios_base::badbit | std::ios_base::failbit)))
        m_writeFailed = true;
}

std::streamsize FileSystemOutputStream::write(const char* data, std::streamsize count) {
    if (count < 0 || isBad()) return 0;
    m_stream->write(data, count);
    noteState();
    return count;
}

bool FileSystemOutputStream::fail() {
    return isBad();
}

void FileSystemOutputStream::flush() {
    if (!m_stream) return;
    m_stream->flush();
    noteState();
}

void FileSystemOutputStream::close() {
    if (!m_stream) return;
    // The last buffered bytes are written here, where a failure is seen,
    // not in the stream's destructor, which would drop it.
    flush();
    release();
}

}  // namespace fspackage
}  // namespace opc
