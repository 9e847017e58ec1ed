/*
 * Feeds one input of a ParallelDeflate to libzip as a source whose data is already deflated or
 * stored. libzip calls callback with a command, handle answers it, and reads copy from m_chunk,
 * which next refills. A caught exception becomes -1 with m_error set, while m_failure and
 * m_failedPart keep the text that libzip's codes cannot carry. Sources must be read in index
 * order, each to its end, because next hands blocks back in that order.
 */
#include "zip/ZipSource.h"

#include "cli/Errors.h"
#include "platform/Signals.h"

#include <algorithm>
#include <cstring>

namespace opcdir {

EntrySource::EntrySource(ParallelDeflate& deflate, std::size_t index, std::string partName, int level,
                         std::time_t mtime)
    : m_deflate(deflate), m_index(index), m_partName(std::move(partName)), m_level(level), m_mtime(mtime) {
    zip_error_init(&m_error);
}

EntrySource::~EntrySource() {
    zip_error_fini(&m_error);
}

zip_int64_t EntrySource::callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<EntrySource*>(state);
    // libzip is C code, so exceptions are turned into a return of -1 here rather than pass through
    // its frames.
    try {
        return self->handle(data, len, cmd);
    } catch (const Interrupted&) {
        self->m_interrupted = true;
        return self->fail("interrupted", self->m_partName);
    } catch (const Failure& f) {
        // The part named is the one whose reading failed, maybe one read ahead.
        return self->fail(f.what(), f.part());
    } catch (const opc::Exception& e) {
        return self->fail(describe(e), partLabel(self->m_partName));
    } catch (const std::exception& e) {
        return self->fail(e.what(), partLabel(self->m_partName));
    }
}

zip_int64_t EntrySource::fail(const std::string& message, const std::string& part) {
    m_failure = message;
    m_failedPart = part;
    zip_error_set(&m_error, ZIP_ER_READ, 0);
    return -1;
}

zip_int64_t EntrySource::handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Clears this object's state only; the deflate does not start over, so the data can be
        // read once.
        m_chunk.clear();
        m_position = 0;
        m_ended = false;
        return 0;
    case ZIP_SOURCE_READ: {
        // A loop, since a chunk can be empty: a stored input of 0 bytes yields one empty chunk,
        // then false from next, which ends the read.
        while (m_position == m_chunk.size()) {
            if (m_ended || !m_deflate.next(m_index, m_chunk)) {
                m_ended = true;
                m_chunk.clear();
                m_position = 0;
                return 0;
            }
            m_position = 0;
        }
        // With 100000 bytes in the chunk and a len of 65536, this call gives 65536 and the
        // following one 34464.
        const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len, m_chunk.size() - m_position));
        std::memcpy(data, m_chunk.data() + m_position, n);
        m_position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
        if (!st) return -1;
        zip_stat_init(st);
        // Where the part is opened, so that it is opened once, just before it is read.
        st->size = m_deflate.size(m_index);
        st->mtime = m_mtime;
        st->comp_method = m_level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        // The compressed size is not marked valid, as it is known only once the last block is out.
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
        // Before the end, the deflate's CRC covers only the blocks handed back so far.
        if (m_ended) {
            st->crc = m_deflate.crc(m_index);
            st->valid |= ZIP_STAT_CRC;
        }
        return sizeof(*st);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &m_error);
        if (!attributes) return -1;
        // The deflate option bits, as libzip sets them when it compresses.
        if (m_level > 0) {
            attributes->general_purpose_bit_mask = 0x0006;
            // Levels 1 and 2 give 0x0004, 3 to 7 give 0, 8 and 9 give 0x0002.
            attributes->general_purpose_bit_flags = m_level < 3 ? 0x0004 : m_level > 7 ? 0x0002 : 0;
            attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        }
        return sizeof(*attributes);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&m_error, data, len);
    case ZIP_SOURCE_FREE:
        return 0;  // owned by runPack
    case ZIP_SOURCE_SUPPORTS:
        // This list has to agree with the cases handled above; -1 ends it.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace opcdir
