// The data of one archive entry as libzip reads it while it writes the
// archive: blocks that ParallelDeflate compressed already, which libzip
// stores as they are.
#pragma once

#include "zip/Deflate.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace opcdir {

// A libzip source for input index of a ParallelDeflate; it must outlive the
// archive that reads it (the archive never frees it). No exception may cross
// libzip, so a failure is kept here for the caller to report once zip_close
// has failed.
class EntrySource {
public:
    // Level 0 means stored; the size before compression is the deflate's.
    EntrySource(ParallelDeflate& deflate, std::size_t index, std::string partName, int level, std::time_t mtime);
    ~EntrySource();
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    const std::string& partName() const { return m_partName; }
    int level() const { return m_level; }
    std::time_t mtime() const { return m_mtime; }

    // What went wrong, and the part label it concerns (the part whose reading
    // failed, maybe one read ahead); empty while nothing did.
    const std::string& failure() const { return m_failure; }
    const std::string& failedPart() const { return m_failedPart; }
    // Whether a signal ended the reading.
    bool interrupted() const { return m_interrupted; }

    // The function libzip calls, with this source as its state.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
    zip_int64_t fail(const std::string& message, const std::string& part);
    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd);

    ParallelDeflate& m_deflate;
    std::size_t m_index;
    std::string m_partName;
    int m_level;
    std::time_t m_mtime;
    std::string m_chunk;
    std::size_t m_position = 0;
    bool m_ended = false;
    zip_error_t m_error;
    std::string m_failure;
    std::string m_failedPart;
    bool m_interrupted = false;
};

}  // namespace opcdir
