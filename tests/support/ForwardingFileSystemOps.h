// A FileSystemOps that forwards every member to another one, each call
// passing one pair of hooks on the way, so that a test double overrides the
// hook, or the one member whose result it changes, and nothing else.
#pragma once

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>
#include <vector>

// Every forwarded member, once. Adding a facade member here gives it an Op,
// a recorded name and a forwarding body in every double.
//   X(op, name, result, member, parameters, paths, detail, error code, arguments)
// name: as the recording double records it, "(ec)" for the error-code forms.
// paths: the path arguments in order, which a hook may rewrite; detail: the
// other argument worth recording, as text ("" for none); error code: &ec in
// the error-code forms, else nullptr; arguments: those passed on, path[i]
// standing for the ith path after the hook.
// The anchored members (a held folder and a relative path) are left out on
// purpose: their default bodies call the path members, which doubles see.
#define OPC_FORWARDED_MEMBERS(X)                                                                                  \
    X(normalizePath, "normalizePath", std::u16string, normalizePath, (const std::u16string& p), (p), "", nullptr, \
      (path[0]))                                                                                                  \
    X(appendPath, "appendPath", std::u16string, appendPath, (const std::u16string& root, const std::u16string& rel), \
      (root, rel), "", nullptr, (path[0], path[1]))                                                               \
    X(getParentPath, "getParentPath", std::u16string, getParentPath, (const std::u16string& p), (p), "", nullptr, \
      (path[0]))                                                                                                  \
    X(getTempName, "getTempName", std::u16string, getTempName, (const std::u16string& folder), (folder), "",      \
      nullptr, (path[0]))                                                                                         \
    X(exists, "exists", bool, exists, (const std::u16string& p), (p), "", nullptr, (path[0]))                     \
    X(isFolder, "isFolder", bool, isFolder, (const std::u16string& p), (p), "", nullptr, (path[0]))               \
    X(getFiles, "getFiles", void, getFiles,                                                                       \
      (const std::u16string& root, std::vector<std::u16string>& out, bool recursive), (root),                     \
      recursive ? "true" : "false", nullptr, (path[0], out, recursive))                                           \
    X(createFolders, "createFolders", void, createFolders, (const std::u16string& p), (p), "", nullptr, (path[0])) \
    X(createFoldersEc, "createFolders(ec)", void, createFolders,                                                  \
      (const std::u16string& p, boost::system::error_code& ec), (p), "", &ec, (path[0], ec))                      \
    X(createPrivateFolder, "createPrivateFolder(ec)", void, createPrivateFolder,                                  \
      (const std::u16string& p, boost::system::error_code& ec), (p), "", &ec, (path[0], ec))                      \
    X(adoptFolderPermissions, "adoptFolderPermissions", void, adoptFolderPermissions,                            \
      (const std::u16string& folder, const std::u16string& model), (folder, model), "", nullptr,                  \
      (path[0], path[1]))                                                                                         \
    X(copy, "copy", bool, copy, (const std::u16string& from, const std::u16string& to, opc::ExistsMode mode),     \
      (from, to), std::to_string(static_cast<int>(mode)), nullptr, (path[0], path[1], mode))                      \
    X(rename, "rename", void, rename, (const std::u16string& from, const std::u16string& to), (from, to), "",    \
      nullptr, (path[0], path[1]))                                                                                \
    X(removeAll, "removeAll", void, removeAll, (const std::u16string& p), (p), "", nullptr, (path[0]))            \
    X(removeAllEc, "removeAll(ec)", void, removeAll, (const std::u16string& p, boost::system::error_code& ec),   \
      (p), "", &ec, (path[0], ec))                                                                                \
    X(createInputStream, "createInputStream(ec)", boost::shared_ptr<std::istream>, createInputStream,            \
      (const std::u16string& p, int mode, boost::system::error_code& ec), (p), std::to_string(mode), &ec,        \
      (path[0], mode, ec))                                                                                        \
    X(createOutputStream, "createOutputStream(ec)", boost::shared_ptr<std::ostream>, createOutputStream,         \
      (const std::u16string& p, int mode, boost::system::error_code& ec), (p), std::to_string(mode), &ec,        \
      (path[0], mode, ec))                                                                                        \
    X(exchange, "exchange", void, exchange, (const std::u16string& a, const std::u16string& b), (a, b), "",      \
      nullptr, (path[0], path[1]))                                                                                \
    X(syncFile, "syncFile", void, syncFile, (const std::u16string& p), (p), "", nullptr, (path[0]))               \
    X(syncFolder, "syncFolder", void, syncFolder, (const std::u16string& p), (p), "", nullptr, (path[0]))         \
    X(getEntries, "getEntries", void, getEntries,                                                                 \
      (const std::u16string& folder, std::vector<std::u16string>& out), (folder), "", nullptr, (path[0], out))    \
    X(openFolder, "openFolder", std::unique_ptr<FolderHandle>, openFolder,                                        \
      (const std::u16string& p, LockMode lock, std::chrono::milliseconds wait), (p),                              \
      std::to_string(static_cast<int>(lock)), nullptr, (path[0], lock, wait))                                     \
    X(createFile, "createFile(ec)", void, createFile, (const std::u16string& p, boost::system::error_code& ec),  \
      (p), "", &ec, (path[0], ec))                                                                                \
    X(createFolder, "createFolder(ec)", void, createFolder,                                                       \
      (const std::u16string& p, boost::system::error_code& ec), (p), "", &ec, (path[0], ec))                      \
    X(resolvePath, "resolvePath", std::u16string, resolvePath, (const std::u16string& p), (p), "", nullptr,       \
      (path[0]))

#define OPC_UNPARENTHESIZE(...) __VA_ARGS__

namespace opc {
namespace testing {

enum class Op {
#define OPC_OP_ENUMERATOR(op, ...) op,
    OPC_FORWARDED_MEMBERS(OPC_OP_ENUMERATOR)
#undef OPC_OP_ENUMERATOR
};

// The member's name as recorded.
inline const char* nameOf(Op op) {
    switch (op) {
#define OPC_OP_NAME(op, name, ...) \
    case Op::op: return name;
        OPC_FORWARDED_MEMBERS(OPC_OP_NAME)
#undef OPC_OP_NAME
    }
    return "?";
}

// A path as UTF-8 for messages and records; invalid text must not throw there.
inline std::string printable(const std::u16string& path) {
    try {
        return toUtf8(path);
    } catch (const Exception&) {
        return "<invalid UTF-16>";
    }
}

// One forwarded call, as the hooks see it.
struct Invocation {
    Op op;
    std::vector<std::u16string> paths;  // at least one; before() may rewrite them
    std::string detail;                 // the recorded non-path argument, "" for none
};

class ForwardingFileSystemOps : public FileSystemOps {
public:
    explicit ForwardingFileSystemOps(FileSystemOps& target) : m_target(&target) {}

#define OPC_FORWARD_MEMBER(op, name, Result, member, parameters, pathList, text, ecArgument, arguments) \
    Result member parameters override {                                                               \
        Invocation call{Op::op, {OPC_UNPARENTHESIZE pathList}, text};                                 \
        const std::vector<std::u16string>& path = call.paths;                                        \
        return through<Result>(call, ecArgument, [&]() -> Result { return m_target->member arguments; }); \
    }
    OPC_FORWARDED_MEMBERS(OPC_FORWARD_MEMBER)
#undef OPC_FORWARD_MEMBER

    // The anchored forms (existsIn, copyIn, ...) are not forwarded: their
    // defaults call the members above, which the hooks then see. Nor is
    // flushes(): a double stands for a file system that flushes (the
    // power-cut double models it), also over a fast local one that does not.

protected:
    // Runs before the target is called, and may rewrite call.paths. A code
    // that is not clear fails the call without reaching the target: in ec for
    // the error-code forms, else as the Exception a failed call throws.
    virtual boost::system::error_code before(Invocation& call) {
        (void)call;
        return {};
    }
    // Runs once the target returned (in the error-code forms, whatever it
    // left in ec); not when it threw or before() failed the call.
    virtual void after(const Invocation& call) { (void)call; }

    FileSystemOps& target() { return *m_target; }

private:
    template <class Result, class Forward>
    Result through(Invocation& call, boost::system::error_code* ec, Forward forward) {
        if (const boost::system::error_code failed = before(call)) {
            if (!ec)
                throw Exception(std::string("Injected failure of ") + nameOf(call.op) + " " +
                                    printable(call.paths.front()) + ": " + failed.message(),
                                failed);
            *ec = failed;
            return Result();
        }
        if constexpr (std::is_void_v<Result>) {
            forward();
            after(call);
        } else {
            Result result = forward();
            after(call);
            return result;
        }
    }

    FileSystemOps* m_target;
};

}  // namespace testing
}  // namespace opc
