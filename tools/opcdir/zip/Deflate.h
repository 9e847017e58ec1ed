// The compressing half of pack: raw deflate of a sequence of inputs on
// several threads, handed back in order, byte for byte the same whatever the
// number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace opcdir {

// The CRC-32 of size bytes at data, continuing crc (0 to start).
std::uint32_t crc32Of(std::uint32_t crc, const void* data, std::size_t size);

// Each input is cut in blocks of kBlockSize bytes. A block is deflated on its
// own, with the 32 KiB before it as its dictionary, and ended by a sync flush
// (the last by the end of the stream), so an input's blocks joined are one
// raw deflate stream. The cut depends on the input alone, never on timing or
// threads. On one thread, from level 4, an input is deflated as one stream
// flushed at the same cuts instead, which gives the same bytes for less work.
// Level 0 hands back the bytes unchanged (stored).
//
// Inputs are read only on the thread that calls next, in input order, at
// most a bounded window of bytes (and of blocks) ahead of what next has
// handed back; so the memory held stays bounded whatever the sizes.
//
// Blocks go to the threads in batches of about kBatchBytes, so that many
// small inputs cost a hand-over per batch, not per input; a thread is started
// only when a batch finds every thread busy, so the fan-out follows the work
// (up to jobs), never the number of cores alone.
class ParallelDeflate {
public:
    static constexpr std::size_t kBlockSize = 256u << 10;
    static constexpr std::size_t kBatchBytes = 256u << 10;

    // Reads up to size bytes into buffer; 0 only at the input's end. May throw.
    // Called once with a null buffer when the input is read: releases it.
    using Reader = std::function<std::size_t(char* buffer, std::size_t size)>;
    // Opens the input and returns the bytes it holds, for inputs whose size
    // is known only once they are open. May throw.
    using Opener = std::function<std::uint64_t()>;
    struct Input {
        std::string name;    // the part name, for messages
        std::uint64_t size;  // the bytes the input must hold, no more, no fewer
        Reader read;
        Opener open = nullptr;  // when set, called once before the first read; its answer replaces size
    };

    // level: 0 to 9; jobs: the most threads that compress (1: the calling
    // thread, which level 0 always takes).
    ParallelDeflate(std::vector<Input> inputs, int level, unsigned jobs);
    // Stops the threads once their current block is done.
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // The next compressed block of input index into out, true; false when
    // the input has no more blocks. Inputs must be taken in order, each to
    // its end. Throws Failure naming the part when an input could not be read
    // or held other than its size, Interrupted on a signal.
    bool next(std::size_t index, std::string& out);
    // The CRC-32 of input index's bytes, once next returned false for it.
    std::uint32_t crc(std::size_t index) const { return m_crcs.at(index); }
    // The bytes input index holds, opening it (and the inputs before it that
    // are not yet open) where it has an opener. Throws as next does.
    std::uint64_t size(std::size_t index);

    // The threads that may compress by default: one per core the process
    // may use, at most 16.
    static unsigned defaultJobs();

private:
    struct Block {
        std::size_t input = 0;
        std::string data;  // dictionary, then the block's bytes
        std::size_t dictionary = 0;
        bool first = false;  // the input's first block
        bool last = false;
        bool dispatched = false;  // handed to the threads
        std::string out;
        std::uint32_t crc = 0;
        bool done = false;
    };

    void openInput(std::size_t index);
    void readAhead();
    void readBlock();
    void compress(Block& block, void* stream);
    void work();
    // Hands the blocks gathered to the threads, starting one where every
    // thread is busy. Called without the lock held.
    void dispatch();
    void startThread();

    std::vector<Input> m_inputs;
    int m_level;
    unsigned m_jobs;
    std::size_t m_windowBytes;   // input bytes read ahead of next, at most (about)
    std::size_t m_windowBlocks;  // blocks read ahead of next, at most
    bool m_oneStream;  // one stream per input, no dictionaries
    std::size_t m_readSize;  // the most one call of an input's reader is asked for

    // Reading: the input and offset the next block starts at.
    std::size_t m_readInput = 0;
    std::uint64_t m_readOffset = 0;
    std::string m_tail;  // the last 32 KiB read of the current input
    std::vector<Block*> m_gathering;  // read, not yet handed to the threads
    std::size_t m_gatheringBytes = 0;

    // Handing back.
    std::vector<std::uint32_t> m_crcs;
    std::vector<bool> m_finished;
    std::size_t m_opened = 0;  // inputs before this one are open or need no opening

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_blockDone;
    std::deque<std::unique_ptr<Block>> m_blocks;  // read, not yet handed back, in order
    std::size_t m_blocksBytes = 0;                // their input bytes
    std::deque<std::vector<Block*>> m_pending;    // batches not yet taken by a thread
    std::vector<std::unique_ptr<Block>> m_spare;  // handed back, kept with their memory for the next reads
    std::size_t m_spareLimit;
    unsigned m_idle = 0;        // threads waiting for a batch
    bool m_waiting = false;     // next waits for a block
    bool m_stop = false;
    std::vector<std::thread> m_threads;
    void* m_inlineStream = nullptr;  // for jobs == 1
};

}  // namespace opcdir
