#include "zip/Deflate.h"

#include "cli/Errors.h"
#include "platform/Signals.h"

#include <zlib.h>
#if defined(OPCDIR_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "platform/System.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#if defined(OPCDIR_LIBDEFLATE)
// libzip works out a stored entry's CRC, and checks each entry it reads,
// through zlib's crc32. This definition takes the place of zlib's in the
// program, so that those calls reach libdeflate's, which folds with
// carry-less multiplication: the same value at several times the speed.
extern "C" uLong crc32(uLong crc, const Bytef* buf, uInt len) {
    if (!buf) return 0;  // zlib's answer
    return libdeflate_crc32(static_cast<std::uint32_t>(crc), buf, len);
}
#endif

namespace opcdir {

std::uint32_t crc32Of(std::uint32_t crc, const void* data, std::size_t size) {
#if defined(OPCDIR_LIBDEFLATE)
    return libdeflate_crc32(crc, data, size);
#else
    const auto* bytes = static_cast<const Bytef*>(data);
    uLong value = crc;
    // crc32 takes lengths of an unsigned int.
    for (std::size_t done = 0; done < size;) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        value = ::crc32(value, bytes + done, n);
        done += n;
    }
    return static_cast<std::uint32_t>(value);
#endif
}

namespace {

constexpr std::size_t kDictionary = 32u << 10;

// A raw deflate stream at one level, reset for every block.
class DeflateStream {
public:
    explicit DeflateStream(int level) {
        std::memset(&m_z, 0, sizeof m_z);
        // The settings zip and libzip use: raw, 32 KiB window, memLevel 8.
        m_ok = deflateInit2(&m_z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateStream() {
        if (m_ok) deflateEnd(&m_z);
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    // A block on its own, primed with dictionary. False only when zlib
    // fails, which for these settings means no memory.
    bool run(const char* dictionary, std::size_t dictionaryLength, const char* in, std::size_t length, bool last,
             std::string& out) {
        if (!m_ok || deflateReset(&m_z) != Z_OK) return false;
        if (dictionaryLength &&
            deflateSetDictionary(&m_z, reinterpret_cast<const Bytef*>(dictionary), static_cast<uInt>(dictionaryLength)) != Z_OK)
            return false;
        return deflateBlock(in, length, last, out);
    }

    // A block that goes on from the one before it in the same stream; first
    // starts a new stream. False as for run.
    bool runOn(bool first, const char* in, std::size_t length, bool last, std::string& out) {
        if (!m_ok || (first && deflateReset(&m_z) != Z_OK)) return false;
        return deflateBlock(in, length, last, out);
    }

private:
    bool deflateBlock(const char* in, std::size_t length, bool last, std::string& out) {
        out.resize(deflateBound(&m_z, static_cast<uLong>(length)) + 16);
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        m_z.avail_in = static_cast<uInt>(length);
        std::size_t produced = 0;
        for (;;) {
            m_z.next_out = reinterpret_cast<Bytef*>(&out[produced]);
            m_z.avail_out = static_cast<uInt>(out.size() - produced);
            const int status = deflate(&m_z, last ? Z_FINISH : Z_SYNC_FLUSH);
            produced = out.size() - m_z.avail_out;
            if (status == Z_STREAM_ERROR) return false;
            if (last ? status == Z_STREAM_END : (m_z.avail_in == 0 && m_z.avail_out != 0)) break;
            out.resize(out.size() * 2);
        }
        out.resize(produced);
        return true;
    }

    z_stream m_z;
    bool m_ok;
};

}  // namespace

unsigned ParallelDeflate::defaultJobs() {
    return std::max(1u, std::min(allowedCores(), 16u));
}

ParallelDeflate::ParallelDeflate(std::vector<Input> inputs, int level, unsigned jobs)
    : m_inputs(std::move(inputs)),
      m_level(level),
      // Stored, a block costs its CRC alone, less than handing it to a thread.
      m_jobs(level == 0 ? 1 : std::max(1u, jobs)),
      // One thread compresses each block as it is read: one block in memory,
      // which stays in the cache, is all it needs. Several need blocks read
      // ahead for the threads to take, counted in bytes so that small inputs
      // fill batches; the count of blocks bounds what each block costs.
      m_windowBytes(m_jobs == 1 ? kBlockSize : (2 * m_jobs + 2) * kBlockSize),
      m_windowBlocks(m_jobs == 1 ? 1 : 8192),
      // From level 4 zlib hashes every string it passes, as a dictionary is
      // hashed, so one stream flushed at each cut gives the very bytes of the
      // blocks deflated apart; below 4 it skips the strings inside long
      // matches, and the bytes would depend on the number of threads.
      m_oneStream(m_jobs == 1 && m_level >= 4),
      // Several threads: reads of 32 KiB, which the kernel copies into memory
      // the cache still holds, which a whole block's read would not be. One
      // thread deflates the block just read, from the cache either way; a
      // whole block goes straight into it, not through the stream's buffer.
      m_readSize(m_jobs == 1 ? kBlockSize : 32u << 10),
      m_crcs(m_inputs.size(), 0),
      m_finished(m_inputs.size(), false),
      m_spareLimit(m_jobs == 1 ? 1 : 2 * m_jobs + 2) {
    if (m_level > 0 && m_jobs == 1) m_inlineStream = new DeflateStream(m_level);
    if (m_jobs > 1) {
        m_threads.reserve(m_jobs);
        // The first thread now, so that a failure to make one is told at
        // once; the others when the work asks for them.
        startThread();
    }
}

ParallelDeflate::~ParallelDeflate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_workReady.notify_all();
    for (std::thread& t : m_threads) t.join();
    delete static_cast<DeflateStream*>(m_inlineStream);
}

void ParallelDeflate::startThread() {
    // The threads start with the signals held, so that they reach the
    // thread that reads and waits, never a compressing one.
    const SignalsHeld held;
    m_threads.emplace_back([this] { work(); });
}

void ParallelDeflate::compress(Block& block, void* stream) {
    const char* in = block.data.data() + block.dictionary;
    const std::size_t length = block.data.size() - block.dictionary;
    block.crc = crc32Of(0, in, length);
    if (m_level == 0) {
        // Stored: the bytes read are the bytes handed back (no dictionary at
        // level 0); the buffer given back in exchange is read into next time.
        block.out.swap(block.data);
        return;
    }
    auto& z = *static_cast<DeflateStream*>(stream);
    if (!(m_oneStream ? z.runOn(block.first, in, length, block.last, block.out)
                      : z.run(block.data.data(), block.dictionary, in, length, block.last, block.out)))
        block.out.clear();  // seen as a failure: a deflate stream is never empty
}

void ParallelDeflate::work() {
    DeflateStream stream(m_level == 0 ? 1 : m_level);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_workReady.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        --m_idle;
        if (m_stop) return;
        const std::vector<Block*> batch = std::move(m_pending.front());
        m_pending.pop_front();
        for (Block* block : batch) {
            lock.unlock();
            compress(*block, &stream);
            lock.lock();
            if (m_stop) return;
            block->done = true;
            // Only next waits for a block, and only for the one it hands back.
            if (m_waiting) m_blockDone.notify_one();
        }
    }
}

void ParallelDeflate::dispatch() {
    if (m_gathering.empty()) return;
    for (Block* block : m_gathering) block->dispatched = true;
    bool more;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(std::move(m_gathering));
        more = m_pending.size() > m_idle && m_threads.size() < m_jobs;
    }
    m_gathering.clear();
    m_gatheringBytes = 0;
    m_workReady.notify_one();
    if (more) {
        try {
            startThread();
        } catch (const std::system_error&) {
            // The threads there are take the batch in their turn.
        }
    }
}

void ParallelDeflate::openInput(std::size_t index) {
    for (; m_opened <= index && m_opened < m_inputs.size(); ++m_opened) {
        Input& input = m_inputs[m_opened];
        if (!input.open) continue;
        input.size = input.open();
        input.open = nullptr;
    }
}

std::uint64_t ParallelDeflate::size(std::size_t index) {
    openInput(index);
    return m_inputs.at(index).size;
}

void ParallelDeflate::readBlock() {
    openInput(m_readInput);
    Input& input = m_inputs[m_readInput];
    // A block handed back keeps its buffers: no allocation, and no zeroing
    // of memory that is about to be read into, for each block.
    std::unique_ptr<Block> block;
    if (m_spare.empty()) {
        block.reset(new Block);
    } else {
        block = std::move(m_spare.back());
        m_spare.pop_back();
        block->done = false;
        block->dispatched = false;
    }
    block->input = m_readInput;
    block->first = m_readOffset == 0;
    const std::uint64_t left = input.size - m_readOffset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockSize));
    block->dictionary = m_level == 0 || m_oneStream ? 0 : m_tail.size();
    block->data.resize(block->dictionary + want);
    std::copy(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(block->dictionary), block->data.begin());
    char* into = &block->data[0] + block->dictionary;
    for (std::size_t got = 0; got < want;) {
        throwIfInterrupted();
        const std::size_t n = input.read(into + got, std::min(want - got, m_readSize));
        if (n == 0) throw Failure("", partLabel(input.name), "the part shrank or could not be read while it was being packed");
        got += n;
    }
    m_readOffset += want;
    block->last = m_readOffset == input.size;
    if (block->last) {
        char extra;
        if (input.read(&extra, 1) != 0) throw Failure("", partLabel(input.name), "the part grew while it was being packed");
        input.read(nullptr, 0);
        m_tail.clear();
        ++m_readInput;
        m_readOffset = 0;
    } else if (m_level > 0 && !m_oneStream) {
        const std::size_t keep = std::min(kDictionary, want);
        m_tail.assign(into + want - keep, into + want);
    }
    Block* raw = block.get();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_blocksBytes += want;
    if (m_jobs > 1) {
        m_gathering.push_back(raw);
        m_gatheringBytes += want;
        // The last input read, the threads are given what is left at once.
        if (m_gatheringBytes >= kBatchBytes || m_readInput == m_inputs.size()) dispatch();
    }
}

void ParallelDeflate::readAhead() {
    while (m_readInput < m_inputs.size() && m_blocksBytes < m_windowBytes && m_blocks.size() < m_windowBlocks)
        readBlock();
}

bool ParallelDeflate::next(std::size_t index, std::string& out) {
    if (m_finished.at(index)) return false;
    readAhead();
    std::unique_ptr<Block> block;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_blocks.empty() || m_blocks.front()->input != index)
            throw Failure("", partLabel(m_inputs[index].name), "packed out of order");  // a fault of pack's own
        Block* front = m_blocks.front().get();
        if (m_jobs > 1 && !front->done) {
            if (!front->dispatched) {
                // Too few bytes read ahead for a whole batch: what there is goes now.
                lock.unlock();
                dispatch();
                lock.lock();
            }
            m_waiting = true;
            m_blockDone.wait(lock, [front] { return front->done; });
            m_waiting = false;
        }
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
    }
    if (m_jobs == 1) compress(*block, m_inlineStream);
    if (m_level > 0 && block->out.empty())
        throw Failure("", partLabel(m_inputs[index].name), "could not compress the part: out of memory");
    // Stored, the block's bytes were handed over to out.
    const std::size_t length = m_level == 0 ? block->out.size() : block->data.size() - block->dictionary;
    m_blocksBytes -= length;
    m_crcs[index] = static_cast<std::uint32_t>(crc32_combine(m_crcs[index], block->crc, static_cast<z_off_t>(length)));
    if (block->last) m_finished[index] = true;
    // The caller's last block goes back with this one, for its memory.
    out.swap(block->out);
    if (m_spare.size() < m_spareLimit) m_spare.push_back(std::move(block));
    // Keeps the threads busy while the caller writes.
    readAhead();
    return true;
}

}  // namespace opcdir
