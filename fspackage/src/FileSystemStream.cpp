#include "FileSystemStream.h"

#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>
#include <opc/core/internal/ParallelFor.h>

#include <algorithm>
#include <atomic>

namespace opc {
namespace fspackage {

template <typename T>
FileSystemStream<T>::FileSystemStream(FileSystemOps& fs, const std::u16string& path, std::string subject,
                                      StreamAnchor anchor)
    : m_fs(&fs), m_path(path), m_subject(std::move(subject)), m_anchor(std::move(anchor)) {
    if (m_subject.empty()) m_subject = "file " + quoted(path);
}

template <>
boost::shared_ptr<std::istream> FileSystemStream<std::istream>::openStream(int mode, boost::system::error_code& ec) {
    if (m_anchor.folder) return m_fs->createInputStreamIn(*m_anchor.folder, m_anchor.rel, mode, ec);
    return m_fs->createInputStream(m_path, mode, ec);
}

template <>
boost::shared_ptr<std::ostream> FileSystemStream<std::ostream>::openStream(int mode, boost::system::error_code& ec) {
    if (m_anchor.folder) return m_fs->createOutputStreamIn(*m_anchor.folder, m_anchor.rel, mode, ec);
    return m_fs->createOutputStream(m_path, mode, ec);
}

template <typename T>
void FileSystemStream<T>::throwOpenFailure(const char* action, const boost::system::error_code& ec) const {
    throw Exception(std::string(action) + ": " + m_subject + ": " + ec.message(), ec);
}

template class FileSystemStream<std::istream>;
template class FileSystemStream<std::ostream>;

FileSystemInputStream::FileSystemInputStream(FileSystemOps& fs, const std::u16string& path, std::string subject,
                                             DescriptorPool* pool, StreamAnchor anchor)
    : FileSystemStream<std::istream>(fs, path, std::move(subject), std::move(anchor)), m_pool(pool) {
    openForInput();
}

FileSystemInputStream::~FileSystemInputStream() {
    close();
}

void FileSystemInputStream::openForInput() {
    boost::system::error_code ec;
    boost::shared_ptr<std::istream> s = openStream(std::ios_base::in | std::ios_base::binary, ec);
    if (ec) throwOpenFailure("Failed to create or open file system input stream", ec);
    hold(std::move(s));
    if (m_pool && m_stream) m_pool->touch(this);
}

void FileSystemInputStream::hold(boost::shared_ptr<std::istream> stream) {
    m_stream = std::move(stream);
    // With badbit among its exceptions the stream passes on what its buffer
    // threw (the local file system's carries errno); read() notes it, so that
    // a read error is told from the end of the part.
    if (m_stream && !(m_stream->rdstate() & std::ios_base::badbit)) m_stream->exceptions(std::ios_base::badbit);
}

void FileSystemInputStream::open() {
    if (m_stream || m_suspended) return;
    try {
        openForInput();
    } catch (const Exception&) {
        if (m_anchor.whenOpenFails) m_anchor.whenOpenFails();
        throw;
    }
}

void FileSystemInputStream::suspend() {
    m_suspendedState = m_stream->rdstate();
    if (m_suspendedState == std::ios_base::goodbit) {
        m_position = m_stream->tellg();
        // A stream that cannot tell where it is cannot go on there.
        if (m_position < 0) m_suspendedState = std::ios_base::badbit;
    }
    m_suspended = true;
    release();
}

bool FileSystemInputStream::ready() {
    if (m_suspended) {
        if (m_suspendedState != std::ios_base::goodbit) return false;
        boost::system::error_code ec;
        // Below the folder the package holds: the rest of the part comes
        // from the version it began in, or not at all.
        boost::shared_ptr<std::istream> s = openStream(std::ios_base::in | std::ios_base::binary, ec);
        if (ec || !s || !s->seekg(m_position)) {
            m_suspendedState = std::ios_base::badbit;
            if (!m_failure) m_failure = ec;
            return false;
        }
        hold(std::move(s));
        m_suspended = false;
    }
    if (!m_stream || m_stream->rdstate() != std::ios_base::goodbit) return false;
    if (m_pool) m_pool->touch(this);
    return true;
}

bool FileSystemInputStream::isBad() const {
    if (m_suspended) return m_suspendedState != std::ios_base::goodbit;
    return FileSystemStream<std::istream>::isBad();
}

bool FileSystemInputStream::hasBadBit() const {
    return (m_suspended || m_stream) && (state() & std::ios_base::badbit);
}

std::streamsize FileSystemInputStream::read(char* buffer, std::streamsize count) {
    // The standard streams leave a negative count undefined.
    if (count < 0 || !ready()) return 0;
    try {
        m_stream->read(buffer, count);
    } catch (const Exception& e) {
        // badbit is set: the bytes of this call are not the part's end.
        if (!m_failure) m_failure = e.code();
        return 0;
    } catch (const std::exception&) {
        // badbit from a stream that gave no reason.
        return 0;
    }
    return m_stream->gcount();
}

bool FileSystemInputStream::eof() {
    return isBad();
}

void FileSystemInputStream::close() {
    if (m_pool) m_pool->forget(this);
    m_suspended = false;
    m_suspendedState = std::ios_base::goodbit;
    m_failure.clear();
    release();
}

namespace {

// Files held by the streams of all pools of the process.
std::atomic<std::size_t> g_heldByAllPools(0);

}  // namespace

DescriptorPool::DescriptorPool(std::size_t limit, std::size_t budget)
    : m_limit(limit < 1 ? 1 : limit), m_budget(budget ? budget : LocalFileSystemOps::streamFileBudget()) {}

DescriptorPool::~DescriptorPool() {
    while (!m_streams.empty()) forget(m_streams.back());
}

std::size_t DescriptorPool::heldByAllPools() {
    return g_heldByAllPools.load();
}

void DescriptorPool::touch(PooledStream* s) {
    if (s->m_pooled) {
        if (s->m_poolEntry != m_streams.begin()) m_streams.splice(m_streams.begin(), m_streams, s->m_poolEntry);
        return;
    }
    m_streams.push_front(s);
    s->m_poolEntry = m_streams.begin();
    s->m_pooled = true;
    const std::size_t all = ++g_heldByAllPools;
    // Over this pool's limit, or over the process's budget: this pool's own
    // oldest stream lets go, but never the one just used.
    if (m_streams.size() <= m_limit && (all <= m_budget || m_streams.size() == 1)) return;
    PooledStream* oldest = m_streams.back();
    forget(oldest);
    oldest->suspend();
}

void DescriptorPool::forget(PooledStream* s) {
    if (!s->m_pooled) return;
    m_streams.erase(s->m_poolEntry);
    s->m_pooled = false;
    --g_heldByAllPools;
}

FileSystemOutputStream::FileSystemOutputStream(FileSystemOps& fs, const std::u16string& path, std::string subject,
                                               DescriptorPool* pool, StreamAnchor anchor,
                                               boost::shared_ptr<std::ostream> opened, StreamFlusher* flusher)
    : FileSystemStream<std::ostream>(fs, path, std::move(subject), std::move(anchor)), m_pool(pool), m_flusher(flusher) {
    if (!opened) {
        boost::system::error_code ec;
        opened = openStream(std::ios_base::out | std::ios_base::binary, ec);
        if (ec) throwOpenFailure("Failed to create or open file system output stream", ec);
    }
    hold(std::move(opened));
    if (m_pool) m_pool->touch(this);
}

void FileSystemOutputStream::hold(boost::shared_ptr<std::ostream> stream) {
    m_stream = std::move(stream);
    // With badbit among its exceptions the stream passes on what its buffer
    // threw: the local file system's buffer throws an Exception with errno.
    if (m_stream) m_stream->exceptions(std::ios_base::badbit);
}

template <typename F>
void FileSystemOutputStream::guarded(F&& op) {
    try {
        op();
    } catch (const Exception& e) {
        if (!m_failure) m_failure = e.code();
    } catch (const std::exception&) {
        // badbit from a stream that gave no reason; noteState records it.
    }
    noteState();
}

FileSystemOutputStream::~FileSystemOutputStream() {
    finish(false);
}

void FileSystemOutputStream::noteState() {
    if (m_stream && (m_stream->rdstate() & (std::ios_base::badbit | std::ios_base::failbit)))
        m_writeFailed = true;
}

void FileSystemOutputStream::suspend() {
    guarded([this] { m_stream->flush(); });
    // A stream that went bad stays bad: its state outlives the file.
    m_suspendedState = m_stream->rdstate();
    m_letGo = true;
    release();
}

bool FileSystemOutputStream::ready() {
    if (m_closed || state() != std::ios_base::goodbit) return false;
    if (!m_stream) {
        boost::system::error_code ec;
        // Appending: what the stream wrote before it let its file go stays.
        boost::shared_ptr<std::ostream> s = openStream(std::ios_base::out | std::ios_base::app | std::ios_base::binary, ec);
        if (ec || !s) {
            m_suspendedState = std::ios_base::badbit;
            m_writeFailed = true;
            if (!m_failure) m_failure = ec;
            return false;
        }
        hold(std::move(s));
    }
    if (m_pool) m_pool->touch(this);
    return m_stream->rdstate() == std::ios_base::goodbit;
}

bool FileSystemOutputStream::isBad() const {
    return m_closed || state() != std::ios_base::goodbit;
}

bool FileSystemOutputStream::hasBadBit() const {
    return !m_closed && (state() & std::ios_base::badbit);
}

std::streamsize FileSystemOutputStream::write(const char* data, std::streamsize count) {
    if (count < 0 || !ready()) return 0;
    guarded([&] { m_stream->write(data, count); });
    return count;
}

bool FileSystemOutputStream::fail() {
    return isBad();
}

void FileSystemOutputStream::flush() {
    // A suspended stream has flushed already.
    if (!m_stream) return;
    guarded([this] { m_stream->flush(); });
}

void FileSystemOutputStream::close() {
    finish(true);
}

void FileSystemOutputStream::finish(bool keep) {
    if (m_closed) return;
    m_closed = true;
    if (!m_stream) return;
    // The last buffered bytes are written here, where a failure is seen,
    // not in the stream's destructor, which would drop it.
    flush();
    if (m_pool) m_pool->forget(this);
    boost::shared_ptr<std::ostream> stream = std::move(m_stream);
    if (keep && m_flusher && m_anchor.folder && !m_letGo && !m_writeFailed)
        m_flushed = m_flusher->take(*m_anchor.folder, m_anchor.rel, std::move(stream));
}

namespace {

// How many closed streams a package holds for a flush at once, at most: the
// more, the fewer batches, each of which the writer waits for. And no more
// than a share of the process's limit of open files, for all packages
// together, so that streams, listings and commits keep what they need.
constexpr std::size_t kMostHeldForFlush = 4096;
std::atomic<std::size_t> g_heldForFlush(0);

std::size_t heldForFlushBudget() {
    return std::max<std::size_t>(1, internal::openFileLimit() / 4);
}

}  // namespace

std::size_t flushThreads(const FileSystemOps& fs, std::size_t count) {
    // A flush waits for the disk far longer than a thread takes to start.
    constexpr std::size_t kFlushesPerThread = 4;
    // Flushing threads wait for the disk, not for a core, so their number is
    // not the cores'. The more flushes wait at once, the more share one
    // journal commit: on ext4, 10,000 small files flush in about 0.9 s on 8
    // threads, 0.45 s on 32 and 0.38 s on 64, for the same system time.
    constexpr std::size_t kMostFlushThreads = 64;
    if (!fs.flushes() || !fs.allowsConcurrentCalls()) return 1;
    return internal::withinDescriptorLimit(
        std::max<std::size_t>(1, std::min(count / kFlushesPerThread, kMostFlushThreads)));
}

StreamFlusher::StreamFlusher(FileSystemOps& fs) : m_fs(fs) {}

StreamFlusher::~StreamFlusher() {
    cancel();
}

std::shared_ptr<const StreamFlush> StreamFlusher::take(FileSystemOps::FolderHandle& folder, const std::u16string& rel,
                                                       boost::shared_ptr<std::ostream> stream) {
    if (!m_fs.flushes() || !stream) return nullptr;
    auto outcome = std::make_shared<StreamFlush>();
    // Nothing more is written to it: a held stream keeps its descriptor,
    // not its buffer.
    stream->rdbuf()->pubsetbuf(nullptr, 0);
    m_held.push_back(Job{&folder, rel, std::move(stream), outcome});
    const std::size_t all = ++g_heldForFlush;
    if (m_held.size() >= kMostHeldForFlush || all >= heldForFlushBudget()) drain();
    return outcome;
}

void StreamFlusher::drain() {
    if (m_held.empty()) return;
    const std::size_t threads = flushThreads(m_fs, m_held.size());
    try {
        internal::parallelFor(m_held.size(), threads, 1,
                              [&](std::size_t begin, std::size_t end, const std::atomic<bool>& stopped) {
                                  for (std::size_t i = begin; i < end && !stopped; ++i) {
                                      Job& job = m_held[i];
                                      int state = StreamFlush::Left;
                                      try {
                                          state = m_fs.syncStreamIn(*job.folder, job.rel, *job.stream)
                                                      ? StreamFlush::Durable
                                                      : StreamFlush::Left;
                                      } catch (const Exception& e) {
                                          job.outcome->failure =
                                              e.code() ? e.code()
                                                       : boost::system::errc::make_error_code(
                                                             boost::system::errc::io_error);
                                          state = StreamFlush::Failed;
                                      }
                                      // The descriptor closes on the thread that flushed it.
                                      job.stream.reset();
                                      job.outcome->state = state;
                                      // The commit fails: the others need no flush.
                                      if (state == StreamFlush::Failed) return false;
                                  }
                                  return true;
                              });
    } catch (...) {
        cancel();
        throw;
    }
    cancel();
}

void StreamFlusher::cancel() noexcept {
    for (Job& job : m_held)
        if (job.outcome->state == StreamFlush::Pending) job.outcome->state = StreamFlush::Left;
    g_heldForFlush -= m_held.size();
    m_held.clear();
}

}  // namespace fspackage
}  // namespace opc
