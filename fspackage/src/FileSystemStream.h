// Thin adapters from the part-stream interfaces to standard streams opened
// through FileSystemOps. No buffering, position or counting of their own.
#pragma once

#include <opc/core/FileSystemOps.h>
#include <opc/interfaces/PhysicalPackage.h>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace opc {
namespace fspackage {

class DescriptorPool;

// How the flush to the disk of a closed output stream's file went.
struct StreamFlush {
    enum State : int {
        Pending,
        Durable,  // flushed through the descriptor that wrote it
        Left,     // not flushed: the commit flushes the file as any other
        Failed,   // the flush failed: the file may not hold what was written
    };
    std::atomic<int> state{Pending};
    boost::system::error_code failure;  // Failed: why; set before state
};

// The threads count flushes through fs are issued on: one where fs flushes
// nothing or wants its calls in order.
std::size_t flushThreads(const FileSystemOps& fs, std::size_t count);

// Makes the files of a durable session's output streams durable, each
// through the descriptor that wrote it, so that the commit opens none of them
// again. A closed stream is held, its file open, until a batch is full or the
// commit drains it; then the batch is flushed at once, on several threads
// where the file system takes calls from several at once. Flushes issued
// while files are still being written make both slower (on ext4 each journal
// commit holds up the writer's next file), so the writer waits for a batch.
// Not thread-safe, like the package that owns it.
class StreamFlusher : private boost::noncopyable {
public:
    explicit StreamFlusher(FileSystemOps& fs);
    // Flushes none still held, as cancel.
    ~StreamFlusher();

    // stream: on the file rel below folder (borrowed; used until drain or
    // cancel returns), every byte written to it. Null where nothing is
    // flushed here (the file system flushes nothing). A flush that fails is
    // in its result; anything else a flush throws (std::bad_alloc) passes on.
    std::shared_ptr<const StreamFlush> take(FileSystemOps::FolderHandle& folder, const std::u16string& rel,
                                            boost::shared_ptr<std::ostream> stream);
    // Flushes every stream held; throws as take.
    void drain();
    // Leaves those held unflushed (Left) and lets their files go.
    void cancel() noexcept;
private:
    struct Job {
        FileSystemOps::FolderHandle* folder;
        std::u16string rel;
        boost::shared_ptr<std::ostream> stream;
        std::shared_ptr<StreamFlush> outcome;
    };

    FileSystemOps& m_fs;
    std::vector<Job> m_held;
};

// A stream that can let its file go while it stays open, at a pool's request,
// and open the file again when it is used next.
class PooledStream {
protected:
    PooledStream() = default;
    ~PooledStream() = default;

    friend class DescriptorPool;
    // Flushes or notes the position, then lets the file go.
    virtual void suspend() = 0;

    std::list<PooledStream*>::iterator m_poolEntry;
    bool m_pooled = false;
};

// Keeps at most a fixed number of one package's streams holding an open
// file, so that a session can write or read any number of parts under a
// small limit of open files without closing each stream; and all packages'
// streams of the process together within a budget shared by all pools. The
// least recently used stream of this pool lets its file go: an output stream
// flushes, an input stream notes where it was. A pool only ever suspends its
// own streams, so packages on other threads are never touched. Not
// thread-safe, like the package that owns it.
class DescriptorPool : private boost::noncopyable {
public:
    static constexpr std::size_t kDefaultLimit = 64;

    // budget: how many files the streams of all pools may hold at once; 0
    // asks the core for the process's share.
    explicit DescriptorPool(std::size_t limit = kDefaultLimit, std::size_t budget = 0);
    ~DescriptorPool();

    std::size_t limit() const { return m_limit; }
    // Files held by the streams of every pool in the process.
    static std::size_t heldByAllPools();
    // Streams holding an open file now.
    std::size_t holding() const { return m_streams.size(); }

    // s holds its file and is the most recently used; may suspend another.
    void touch(PooledStream* s);
    // s holds no file any more.
    void forget(PooledStream* s);

private:
    std::size_t m_limit;
    std::size_t m_budget;
    std::list<PooledStream*> m_streams;  // most recently used first
};

// Where a stream opens its file: below a folder the package holds, so that a
// reader stays on the version it opened and a folder swapped for a link on
// the way is refused. Without a folder, the stream opens its path.
struct StreamAnchor {
    FileSystemOps::FolderHandle* folder = nullptr;  // borrowed; outlives the stream
    std::u16string rel;
    // Runs when an opening by the stream's own open() fails, before the usual
    // failure is thrown: the package says so when its folder was replaced.
    std::function<void()> whenOpenFails;
};

template <typename T>
class FileSystemStream : private boost::noncopyable {
public:
    // No stream is held, or the one held is not good.
    bool isBad() const { return !m_stream || m_stream->rdstate() != std::ios_base::goodbit; }
    // The underlying stream's badbit; false when none is held.
    bool hasBadBit() const { return m_stream && (m_stream->rdstate() & std::ios_base::badbit); }
    void release() { m_stream.reset(); }

protected:
    // subject names the file in messages, as in `part "/a.xml"`; empty: the path.
    FileSystemStream(FileSystemOps& fs, const std::u16string& path, std::string subject, StreamAnchor anchor);
    ~FileSystemStream() = default;

    // "<action>: <subject>: <reason>", carrying ec.
    [[noreturn]] void throwOpenFailure(const char* action, const boost::system::error_code& ec) const;

    // The file through m_fs: below the anchor's folder, or at m_path.
    boost::shared_ptr<T> openStream(int mode, boost::system::error_code& ec);

    FileSystemOps* m_fs;
    std::u16string m_path;
    std::string m_subject;
    StreamAnchor m_anchor;
    boost::shared_ptr<T> m_stream;
};

class FileSystemInputStream : public interfaces::IPhysicalInputStream,
                              public FileSystemStream<std::istream>,
                              private PooledStream {
public:
    // Opens at once; throws "Failed to create or open file system input
    // stream: <subject>: <reason>" with the failing call's code, for instance
    // when the file is missing or is no longer a regular file. With a pool
    // (borrowed; it must outlive the stream) the stream holds its file only
    // while the pool lets it, and opens it again where it was; if that fails,
    // the stream turns bad.
    FileSystemInputStream(FileSystemOps& fs, const std::u16string& path, std::string subject = std::string(),
                          DescriptorPool* pool = nullptr, StreamAnchor anchor = StreamAnchor());
    ~FileSystemInputStream() override;

    void open() override;
    std::streamsize read(char* buffer, std::streamsize count) override;
    bool eof() override;
    void close() override;

    // Not good: closed, or the stream's state, kept across a suspension.
    bool isBad() const;
    bool hasBadBit() const;
    // Why a read failed or the file could not be opened again, when the file
    // system said (EIO...); clear otherwise, and once closed.
    const boost::system::error_code& readFailure() const { return m_failure; }

private:
    void openForInput();
    // Takes the stream just made: its read errors carry their reason out.
    void hold(boost::shared_ptr<std::istream> stream);
    void suspend() override;
    // Holds a good stream, opening the file again if suspended.
    bool ready();
    std::ios_base::iostate state() const { return m_stream ? m_stream->rdstate() : m_suspendedState; }

    DescriptorPool* m_pool;
    bool m_suspended = false;
    std::ios_base::iostate m_suspendedState = std::ios_base::goodbit;
    std::streamoff m_position = 0;
    boost::system::error_code m_failure;
};

class FileSystemOutputStream : public interfaces::IPhysicalOutputStream,
                               public FileSystemStream<std::ostream>,
                               private PooledStream {
public:
    // Creates or truncates the file at once; throws "Failed to create or open
    // file system output stream: <subject>: <reason>" with the failing call's
    // code. With a pool (borrowed; it must outlive the stream) the stream
    // holds its file only while the pool lets it. With opened (a stream on
    // the new, empty file that made it) the stream writes through that one
    // and opens nothing. With a flusher (borrowed; it must outlive the
    // stream) and an anchor, close hands the file to it to be made durable.
    FileSystemOutputStream(FileSystemOps& fs, const std::u16string& path, std::string subject = std::string(),
                           DescriptorPool* pool = nullptr, StreamAnchor anchor = StreamAnchor(),
                           boost::shared_ptr<std::ostream> opened = boost::shared_ptr<std::ostream>(),
                           StreamFlusher* flusher = nullptr);
    // Closes without handing the file to the flusher: nothing is kept.
    ~FileSystemOutputStream() override;

    std::streamsize write(const char* data, std::streamsize count) override;
    bool fail() override;
    void flush() override;
    // Flushes, then releases the stream: to the flusher, unless a write
    // failed or the stream let its file go once (a descriptor opened again
    // may not see a write-back error of the one before). Closing never hides
    // a lost write: see writeFailed.
    void close() override;
    // As close, for a file nobody keeps (a session discarded): not handed
    // to the flusher.
    void discard() { finish(false); }
    // How the flusher's flush of the file went; null when it was given none.
    const std::shared_ptr<const StreamFlush>& flushed() const { return m_flushed; }

    // Not good: closed, or the stream's state, kept across a suspension.
    bool isBad() const;
    // The stream's badbit (a write failed, or the file could not be opened
    // again); false once closed.
    bool hasBadBit() const;
    // Some write or flush of this stream failed, or its file could not be
    // opened again, so the file may not hold what the caller wrote. Stays
    // true after close.
    bool writeFailed() const { return m_writeFailed; }
    // Why, when the file system said (ENOSPC, EIO...); clear otherwise.
    const boost::system::error_code& writeFailure() const { return m_failure; }

private:
    // Takes the stream just made: its failures carry their reason out.
    void hold(boost::shared_ptr<std::ostream> stream);
    // Runs a write or flush of the held stream; notes failure and reason.
    template <typename F>
    void guarded(F&& op);

    std::ios_base::iostate state() const { return m_stream ? m_stream->rdstate() : m_suspendedState; }
    void noteState();
    // Flushes and lets the file go, at the pool's request.
    void suspend() override;
    // Holds a good stream, opening the file again (to append) if suspended.
    bool ready();

    // Closes; keep: the file is the part's, to be flushed.
    void finish(bool keep);

    DescriptorPool* m_pool;
    StreamFlusher* m_flusher;
    bool m_closed = false;
    bool m_letGo = false;  // suspended at least once
    std::ios_base::iostate m_suspendedState = std::ios_base::goodbit;
    bool m_writeFailed = false;
    boost::system::error_code m_failure;
    std::shared_ptr<const StreamFlush> m_flushed;
};

}  // namespace fspackage
}  // namespace opc
