#include "zip/Deflate.h"

#include "cli/Errors.h"
#include "platform/Signals.h"

#include <zlib.h>

#include "platform/System.h"

#include <algorithm>
#include <cstring>

namespace opcdir {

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
      m_jobs(std::max(1u, jobs)),
      // One thread compresses each block as it is read: one block in memory,
      // which stays in the cache, is all it needs.
      m_window(m_jobs == 1 ? 1 : 2 * m_jobs + 2),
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
      m_finished(m_inputs.size(), false) {
    if (m_level > 0 && m_jobs == 1) m_inlineStream = new DeflateStream(m_level);
    if (m_jobs > 1) {
        m_threads.reserve(m_jobs);
        // The threads start with the signals held, so that they reach the
        // thread that reads and waits, never a compressing one.
        const SignalsHeld held;
        try {
            for (unsigned i = 0; i < m_jobs; ++i) m_threads.emplace_back([this] { work(); });
        } catch (...) {
            // No thread to be had: the ones made stop, and the exception says why.
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_workReady.notify_all();
            for (std::thread& t : m_threads) t.join();
            throw;
        }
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

void ParallelDeflate::compress(Block& block, void* stream) {
    const char* in = block.data.data() + block.dictionary;
    const std::size_t length = block.data.size() - block.dictionary;
    block.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(in), static_cast<uInt>(length)));
    if (m_level == 0) {
        block.out.assign(in, length);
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
        m_workReady.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_stop) return;
        Block* block = m_pending.front();
        m_pending.pop_front();
        lock.unlock();
        compress(*block, &stream);
        lock.lock();
        block->done = true;
        m_blockDone.notify_all();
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
    }
    block->input = m_readInput;
    block->first = m_readOffset == 0;
    const std::uint64_t left = input.size - m_readOffset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockSize));
    block->dictionary = m_level == 0 || m_oneStream ? 0 : m_tail.size();
    block->data.resize(block->dictionary + want);
    std::copy(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(block->dictionary), block->data.begin());
    char* into = block->data.data() + block->dictionary;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blocks.push_back(std::move(block));
    if (m_jobs > 1) {
        m_pending.push_back(raw);
        m_workReady.notify_one();
    }
}

void ParallelDeflate::readAhead() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_blocks.size() >= m_window) return;
        }
        if (m_readInput >= m_inputs.size()) return;
        readBlock();
    }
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
        if (m_jobs > 1) m_blockDone.wait(lock, [front] { return front->done; });
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
    }
    if (m_jobs == 1) compress(*block, m_inlineStream);
    if (m_level > 0 && block->out.empty())
        throw Failure("", partLabel(m_inputs[index].name), "could not compress the part: out of memory");
    const std::size_t length = block->data.size() - block->dictionary;
    m_crcs[index] = static_cast<std::uint32_t>(crc32_combine(m_crcs[index], block->crc, static_cast<z_off_t>(length)));
    if (block->last) m_finished[index] = true;
    // The caller's last block goes back with this one, for its memory.
    out.swap(block->out);
    if (m_spare.size() < m_window) m_spare.push_back(std::move(block));
    // Keeps the threads busy while the caller writes.
    readAhead();
    return true;
}

}  // namespace opcdir
