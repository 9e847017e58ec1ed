// A recording, fault-injecting FileSystemOps for tests: forwards to a real
// one, records every call with its arguments, and fails chosen calls.
#pragma once

#include "ForwardingFileSystemOps.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace opc {
namespace testing {

// Member names as recorded; the error-code forms carry an "(ec)" suffix.
namespace op {
constexpr const char* normalizePath = "normalizePath";
constexpr const char* appendPath = "appendPath";
constexpr const char* getParentPath = "getParentPath";
constexpr const char* getTempName = "getTempName";
constexpr const char* exists = "exists";
constexpr const char* isFolder = "isFolder";
constexpr const char* getFiles = "getFiles";
constexpr const char* createFolders = "createFolders";
constexpr const char* createFoldersEc = "createFolders(ec)";
constexpr const char* createPrivateFolder = "createPrivateFolder(ec)";
constexpr const char* adoptFolderPermissions = "adoptFolderPermissions";
constexpr const char* copy = "copy";
constexpr const char* rename = "rename";
constexpr const char* removeAll = "removeAll";
constexpr const char* removeAllEc = "removeAll(ec)";
constexpr const char* createInputStream = "createInputStream(ec)";
constexpr const char* createOutputStream = "createOutputStream(ec)";
constexpr const char* exchange = "exchange";
constexpr const char* syncFile = "syncFile";
constexpr const char* syncFolder = "syncFolder";
constexpr const char* getEntries = "getEntries";
constexpr const char* openFolder = "openFolder";
constexpr const char* createFile = "createFile(ec)";
constexpr const char* createFolder = "createFolder(ec)";
constexpr const char* resolvePath = "resolvePath";
}  // namespace op

struct Call {
    std::string member;             // one of op::*
    std::vector<std::string> args;  // paths in UTF-8, other arguments as text
    std::size_t index;              // 1-based position among all calls
};

// What a fault does to the call it hits.
enum class FaultAction {
    Fail,          // throw Exception(code), or set ec in the error-code forms
    Exit,          // _exit(exitCode) before the call runs: a crash
    ThrowBadAlloc, // throw std::bad_alloc
};

struct Fault {
    std::string member;           // empty: any member
    std::size_t nth = 1;          // the nth matching call (1-based) is the first hit
    std::size_t times = 1;        // calls failed from there on; SIZE_MAX for always
    boost::system::error_code code = boost::system::error_code(EIO, boost::system::system_category());
    FaultAction action = FaultAction::Fail;
    int exitCode = 86;
};

class FaultInjectingFileSystemOps : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;

    void addFault(const Fault& fault) { m_faults.push_back({fault, 0, 0}); }
    void clearFaults() { m_faults.clear(); }
    // Calls that a fault hit so far.
    std::size_t faultsHit() const { return m_hits; }

    const std::vector<Call>& calls() const { return m_calls; }
    std::size_t count(const std::string& member) const;
    void clearCalls() { m_calls.clear(); }
    // Stops recording (and counting for faults) while false.
    void setRecording(bool on) { m_recording = on; }

    // Output streams made from now on fail (badbit) once more than limit
    // bytes were written through them, as on a full disk.
    void setOutputByteLimit(std::int64_t limit) { m_outputLimit = limit; }
    // Limited streams made from now on hold up to bytes before passing them
    // on, so that the limit is hit at a flush (0, the default: at the write).
    void setOutputBuffering(std::size_t bytes) { m_outputBuffer = bytes; }

    std::u16string normalizePath(const std::u16string& p) override;
    std::u16string appendPath(const std::u16string& root, const std::u16string& rel) override;
    std::u16string getParentPath(const std::u16string& p) override;
    std::u16string getTempName(const std::u16string& folder) override;
    bool exists(const std::u16string& p) override;
    bool isFolder(const std::u16string& p) override;
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) override;
    void createFolders(const std::u16string& p) override;
    void createFolders(const std::u16string& p, boost::system::error_code& ec) override;
    void createPrivateFolder(const std::u16string& p, boost::system::error_code& ec) override;
    void adoptFolderPermissions(const std::u16string& folder, const std::u16string& model) override;
    bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) override;
    void rename(const std::u16string& from, const std::u16string& to) override;
    void removeAll(const std::u16string& p) override;
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override;
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& p, int mode,
                                                      boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override;
    void exchange(const std::u16string& a, const std::u16string& b) override;
    void syncFile(const std::u16string& p) override;
    void syncFolder(const std::u16string& p) override;
    void getEntries(const std::u16string& folder, std::vector<std::u16string>& out) override;
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override;
    void createFile(const std::u16string& p, boost::system::error_code& ec) override;
    void createFolder(const std::u16string& p, boost::system::error_code& ec) override;
    std::u16string resolvePath(const std::u16string& p) override;

private:
    struct ActiveFault {
        Fault fault;
        std::size_t seen;  // matching calls so far
        std::size_t hit;   // calls failed so far
    };

    // Records the call; returns the code to fail it with (clear: run it).
    // Crashes or throws bad_alloc when a fault says so.
    boost::system::error_code enter(const char* member, std::vector<std::string> args);
    // For the throwing forms.
    void enterOrThrow(const char* member, std::vector<std::string> args);

    std::vector<Call> m_calls;
    std::vector<ActiveFault> m_faults;
    std::size_t m_hits = 0;
    std::size_t m_index = 0;
    bool m_recording = true;
    std::int64_t m_outputLimit = -1;
    std::size_t m_outputBuffer = 0;
};

}  // namespace testing
}  // namespace opc
