// A package to read, kept either as a folder or as a ZIP-based file: what
// ls and cat (and the commands that compare or check packages) read through.
#pragma once

#include "cli/Options.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace opcdir {

class ZipArchive;

// A package to read, kept either as a folder or as a ZIP-based file.
// Names are part names ("/word/document.xml") in UTF-8, in byte order.
//
// Interleaved parts: a complete run of pieces "/a.xml/[0].piece" ...
// "/a.xml/[n].last.piece" (numbers in decimal without leading zeros, none
// missing, and no part "/a.xml" besides) is one part "/a.xml", whose bytes are
// the pieces' in order. Pieces of an incomplete run stay parts of their own.
class PartSource {
public:
    virtual ~PartSource() = default;
    // The path given on the command line, for messages.
    virtual const std::string& path() const = 0;
    // True for a ZIP-based file, false for a package folder.
    virtual bool isArchive() const = 0;
    // The archive read, for a ZIP-based file; null for a package folder.
    virtual const ZipArchive* archive() const { return nullptr; }
    // Every part, in name order. For a folder: what the library lists. For an
    // archive: every entry but folder entries and "[trash]" ones, with "/" in front.
    // Both include "/[Content_Types].xml".
    virtual const std::vector<std::string>& names() const = 0;
    // Size in bytes of a part (for an archive: the uncompressed size).
    virtual std::uint64_t size(const std::string& name) = 0;
    // Hands the part's bytes to sink in chunks, in order. Throws Failure naming
    // the part when it is missing or cannot be read (a CRC error included).
    virtual void stream(const std::string& name,
                        const std::function<void(const char*, std::size_t)>& sink) = 0;
    // The whole part, through stream.
    std::string read(const std::string& name);

    // True when name is one of names().
    virtual bool has(const std::string& name) const = 0;
    // The stored names that make up a part of names(): its pieces in order for
    // an interleaved part, else the name itself. Throws Failure when missing.
    virtual std::vector<std::string> pieces(const std::string& name) const = 0;
};

// PATH as a package folder when it is a folder, else as a ZIP-based file;
// "-" as the ZIP-based file on standard input.
// Throws Failure (naming PATH) when it is neither, or cannot be opened.
std::unique_ptr<PartSource> openSource(const std::string& path, const Options& options);

// The parts, by name less the "/", as a package read from an archive;
// label names it in messages. parts must outlive the source.
std::unique_ptr<PartSource> partsInMemory(std::string label, const std::map<std::string, std::string>& parts);

}  // namespace opcdir
