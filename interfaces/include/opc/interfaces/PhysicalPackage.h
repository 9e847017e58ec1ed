// The storage contract between a package layer and a physical package.
// The order of the virtual members is binding: the package layer is built
// separately and calls through these slots.
#pragma once

#include <ios>
#include <string>
#include <vector>

namespace opc {
namespace interfaces {

// Tests on the mode are bit tests: reading the folder is (mode & ~2) == 0,
// staging output is unsigned(mode - 1) < 2.
enum OpenMode : int {
    Read = 0,
    Write = 1,
    ReadWrite = 2,
};

class IPhysicalInputStream {
public:
    // Reopens a closed stream at its first byte; does nothing while open.
    virtual void open() = 0;
    // Reads up to count bytes; 0 when closed, not good, or count <= 0.
    virtual std::streamsize read(char* buffer, std::streamsize count) = 0;
    // True when closed or in any state but good (end of data included).
    virtual bool eof() = 0;
    // Releases the underlying stream.
    virtual void close() = 0;
    virtual ~IPhysicalInputStream() {}
protected:
    IPhysicalInputStream() = default;
    IPhysicalInputStream(const IPhysicalInputStream&) = delete;
    IPhysicalInputStream& operator=(const IPhysicalInputStream&) = delete;
};

class IPhysicalOutputStream {
public:
    // Writes count bytes and returns count, or 0 when closed, not good, or
    // count <= 0. A failure during the write shows in fail().
    virtual std::streamsize write(const char* data, std::streamsize count) = 0;
    // True when closed or in any state but good.
    virtual bool fail() = 0;
    // Flushes the underlying stream if there is one.
    virtual void flush() = 0;
    // Releases the underlying stream; an output stream cannot be reopened.
    virtual void close() = 0;
    virtual ~IPhysicalOutputStream() {}
protected:
    IPhysicalOutputStream() = default;
    IPhysicalOutputStream(const IPhysicalOutputStream&) = delete;
    IPhysicalOutputStream& operator=(const IPhysicalOutputStream&) = delete;
};

class IPhysicalPartInfo {
public:
    // Creation hints for storages that use them; the folder package never asks.
    virtual int getCompressionOption() const = 0;
    virtual int getSizeHint() const = 0;
    virtual int getInterleaving() const = 0;
    virtual ~IPhysicalPartInfo() {}
protected:
    IPhysicalPartInfo() = default;
    IPhysicalPartInfo(const IPhysicalPartInfo&) = delete;
    IPhysicalPartInfo& operator=(const IPhysicalPartInfo&) = delete;
};

class IPhysicalPart {
public:
    // The part name, by convention beginning with "/".
    virtual std::u16string getName() const = 0;
    // The content type given at creation; empty for parts found on disk.
    virtual std::u16string getContentType() const = 0;
    // The part's input stream, made on first request and owned by the part.
    virtual IPhysicalInputStream* getInputStream() = 0;
    // The part's output stream, made on first request and owned by the part.
    virtual IPhysicalOutputStream* getOutputStream() = 0;
    virtual ~IPhysicalPart() {}
protected:
    IPhysicalPart() = default;
    IPhysicalPart(const IPhysicalPart&) = delete;
    IPhysicalPart& operator=(const IPhysicalPart&) = delete;
};

// Every pointer handed out is borrowed: parts live until deletePart or close,
// streams as long as their part holds them. Failures throw opc::Exception.
class IPhysicalPackage {
public:
    virtual ~IPhysicalPackage() {}
    virtual bool hasContentTypeStream() const = 0;
    virtual IPhysicalInputStream* getContentTypeInputStream() = 0;
    virtual IPhysicalOutputStream* getContentTypeOutputStream() = 0;
    // Every part except the content-types part.
    virtual std::vector<IPhysicalPart*> getParts() = 0;
    // Does nothing while the package is open.
    virtual void open(const OpenMode& mode) = 0;
    // Commits staged changes unless discard is true; does nothing when closed.
    virtual void close(bool discard) = 0;
    virtual IPhysicalPart* createPart(const std::u16string& name,
                                      const std::u16string& contentType,
                                      const IPhysicalPartInfo& partInfo) = 0;
    virtual void deletePart(const std::u16string& name) = 0;
protected:
    IPhysicalPackage() = default;
    IPhysicalPackage(const IPhysicalPackage&) = delete;
    IPhysicalPackage& operator=(const IPhysicalPackage&) = delete;
};

}  // namespace interfaces
}  // namespace opc
