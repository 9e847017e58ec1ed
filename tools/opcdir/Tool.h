// What the commands of opcdir share: their failures, the package they open,
// the copying of part streams and the progress line.
#pragma once

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcdir {

// A failed operation (exit status 1). subject is the package or archive
// concerned; part says which part or entry, as partLabel or entryLabel make
// it, and is empty when none is concerned.
class Failure : public std::runtime_error {
public:
    Failure(std::string subject, std::string part, const std::string& message)
        : std::runtime_error(message), m_subject(std::move(subject)), m_part(std::move(part)) {}
    const std::string& subject() const { return m_subject; }
    const std::string& part() const { return m_part; }

private:
    std::string m_subject;
    std::string m_part;
};

// Wrong usage (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "part \"/a.xml\"" and "entry \"a.xml\"", for Failure.
std::string partLabel(const std::string& name);
std::string entryLabel(const std::string& name);

// The message of a library exception, with its error text when the message
// does not carry it already.
std::string describe(const opc::Exception& e);

// The part name of the content-types stream.
extern const char* const kContentTypesName;

// The folder package at a path given on the command line. Every access to
// the package folder goes through the library's IPhysicalPackage.
class Package {
public:
    explicit Package(const std::string& path);
    opc::interfaces::IPhysicalPackage& get() { return *m_interface; }
    const std::string& path() const { return m_path; }

    // open, close(false): failures become a Failure naming this package.
    void open(opc::interfaces::OpenMode mode);
    void commit();

    // The part of that name among getParts, or null.
    opc::interfaces::IPhysicalPart* findPart(const std::u16string& name);

private:
    std::string m_path;
    std::unique_ptr<opc::fspackage::FileSystemPhysicalPackage> m_package;
    opc::interfaces::IPhysicalPackage* m_interface;
};

// Runs fn; a library exception becomes a Failure naming subject and part.
template <typename F>
auto guarded(const std::string& subject, const std::string& part, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const opc::Exception& e) {
        throw Failure(subject, part.empty() ? part : partLabel(part), describe(e));
    }
}

// A part name given on the command line: it must begin with "/" and be
// valid UTF-8, or it is wrong usage.
std::u16string partArgument(const std::string& arg);

// Whether anything (file, folder, link) is at path.
bool pathExists(const std::string& path);

// Bytes left in the stream, reading it to its end and closing it. The
// interface cannot tell a read error from the end of the data.
std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in);

// Writes everything, then checks that the stream took it; part is the name.
void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part);

// A percentage line on standard error, shown only for large jobs and only
// when standard error is a terminal.
class Progress {
public:
    Progress(std::string label, std::uint64_t totalBytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(double fraction);
    // Ends the line; call on success only, so a failure message starts a line.
    void finish();

    static constexpr std::uint64_t kLargeBytes = 8u << 20;

private:
    std::string m_label;
    bool m_shown;
    int m_lastPercent = -1;
    bool m_finished = false;
};

int runLs(const std::vector<std::string>& args, bool json);
int runCat(const std::vector<std::string>& args);
int runPut(const std::vector<std::string>& args);
int runRm(const std::vector<std::string>& args);
int runNew(const std::vector<std::string>& args);
int runUnpack(const std::vector<std::string>& args);
int runPack(const std::vector<std::string>& args);

}  // namespace opcdir
