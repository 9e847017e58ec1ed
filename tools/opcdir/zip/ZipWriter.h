// Writing a ZIP-based package: the temporary file beside the archive, which
// replaces it whole or not at all, and libzip's writer filling it.
#pragma once

#include "zip/ZipSource.h"

#include <opc/core/FileSystemOps.h>

#include <zip.h>

#include <functional>
#include <memory>
#include <string>

namespace opcdir {

// A new file beside target, named ".NAME.opcdir-" and random characters, for
// the archive that is to replace target. Every step goes through fs, so its
// durability decides whether anything is flushed. Removed unless published.
class StagedFile {
public:
    // Throws Failure naming target when no such file can be made.
    StagedFile(opc::FileSystemOps& fs, const std::string& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& path() const { return m_path; }

    // Gives the file mode, flushes it, and puts it at target in one step (an
    // existing target is replaced: exchanged where the file system can, the
    // old file then removed); then flushes the folder. Throws Failure naming
    // target: before the move target is as it was; a failed flush of the
    // folder after it leaves the new archive in place, possibly not durable.
    void publish(unsigned mode);

private:
    opc::FileSystemOps& m_fs;
    std::string m_target;
    std::string m_path;  // empty once published
};

// An archive being written at path by libzip; discarded unless close
// succeeds. Failures name target, the archive the user asked for. libzip
// writes into path itself, gathered in large writes: a small entry's header,
// which libzip writes again once the data is known, is rewritten in memory.
class ZipWriter {
public:
    ZipWriter(const std::string& path, const std::string& target);
    // An archive written into memory, for bytes() once close succeeded.
    struct InMemory {};
    ZipWriter(InMemory, const std::string& target);
    // An archive written into a scratch file of no name, for contents once
    // close succeeded; what it holds in memory stays bounded.
    struct InScratchFile {};
    ZipWriter(InScratchFile, const std::string& target);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds the entry name (UTF-8, flagged so where not ASCII) whose data
    // source gives, compressed already at its level, dated its mtime. label
    // names the part in a Failure.
    void add(const std::string& name, EntrySource& source, const std::string& label);

    // Calls report with the fraction written while close writes.
    void onProgress(std::function<void(double)> report);

    // Writes the archive; true on success, else error holds libzip's reason.
    // The archive is gone either way.
    bool close(std::string& error);

    // The archive written in memory, after a close that succeeded. Throws
    // Failure naming target when it cannot be read back.
    std::string bytes();
    // The same handed to sink in pieces, for an archive in memory or in a
    // scratch file, without a copy of it whole.
    void contents(const std::function<void(const char*, std::size_t)>& sink);

    class FileSink;

private:
    void openOnSink();

    std::unique_ptr<FileSink> m_sink;  // outlives m_zip, which writes through it
    zip_t* m_zip = nullptr;
    zip_source_t* m_memory = nullptr;  // kept past zip_close, for bytes
    std::string m_target;
    std::function<void(double)> m_report;
};

}  // namespace opcdir
