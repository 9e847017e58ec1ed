#pragma once

#include <opc/core/Exception.h>
#include <opc/core/Export.h>
#include <opc/core/FileSystemOps.h>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Every forwarded member, once. Adding a facade member here gives it an Op,
// a name and a forwarding body in every wrapper.
//   X(op, name, result, member, parameters, paths, folders, detail, failure, arguments)
// name: "(ec)" marks the error-code forms. paths: the path arguments in
// order; an anchored member's held folder comes as its path, followed by the
// relative name. folders: the held folders. detail: the other argument worth
// recording, as text ("" for none). failure: how a call that the hook fails
// reports it. arguments: those passed on, path(i) standing for the ith path
// after the hook and held(i) for the target's handle of the ith folder.
#define OPC_FORWARDED_MEMBERS(X)                                                                                  \
    X(normalizePath, "normalizePath", std::u16string, normalizePath, (const std::u16string& p), (&p), (), "",      \
      Failure::throwing(), (path(0)))                                                                             \
    X(appendPath, "appendPath", std::u16string, appendPath, (const std::u16string& root, const std::u16string& rel), \
      (&root, &rel), (), "", Failure::throwing(), (path(0), path(1)))                                             \
    X(getParentPath, "getParentPath", std::u16string, getParentPath, (const std::u16string& p), (&p), (), "",      \
      Failure::throwing(), (path(0)))                                                                             \
    X(getTempName, "getTempName", std::u16string, getTempName, (const std::u16string& folder), (&folder), (), "",  \
      Failure::throwing(), (path(0)))                                                                             \
    X(exists, "exists", bool, exists, (const std::u16string& p), (&p), (), "", Failure::throwing(), (path(0)))     \
    X(isFolder, "isFolder", bool, isFolder, (const std::u16string& p), (&p), (), "", Failure::throwing(),          \
      (path(0)))                                                                                                  \
    X(getFiles, "getFiles", void, getFiles,                                                                       \
      (const std::u16string& root, std::vector<std::u16string>& out, bool recursive), (&root), (),                \
      recursive ? "true" : "false", Failure::throwing(), (path(0), out, recursive))                               \
    X(createFolders, "createFolders", void, createFolders, (const std::u16string& p), (&p), (), "",               \
      Failure::throwing(), (path(0)))                                                                             \
    X(createFoldersEc, "createFolders(ec)", void, createFolders,                                                  \
      (const std::u16string& p, boost::system::error_code& ec), (&p), (), "", Failure::inCode(ec), (path(0), ec))  \
    X(createPrivateFolder, "createPrivateFolder(ec)", void, createPrivateFolder,                                  \
      (const std::u16string& p, boost::system::error_code& ec), (&p), (), "", Failure::inCode(ec), (path(0), ec))  \
    X(adoptFolderPermissions, "adoptFolderPermissions", void, adoptFolderPermissions,                            \
      (const std::u16string& folder, const std::u16string& model), (&folder, &model), (), "",                     \
      Failure::throwing(), (path(0), path(1)))                                                                    \
    X(copy, "copy", bool, copy, (const std::u16string& from, const std::u16string& to, opc::ExistsMode mode),     \
      (&from, &to), (), std::to_string(static_cast<int>(mode)), Failure::throwing(), (path(0), path(1), mode))    \
    X(rename, "rename", void, rename, (const std::u16string& from, const std::u16string& to), (&from, &to), (),  \
      "", Failure::throwing(), (path(0), path(1)))                                                                \
    X(removeAll, "removeAll", void, removeAll, (const std::u16string& p), (&p), (), "", Failure::throwing(),      \
      (path(0)))                                                                                                  \
    X(removeAllEc, "removeAll(ec)", void, removeAll, (const std::u16string& p, boost::system::error_code& ec),   \
      (&p), (), "", Failure::inCode(ec), (path(0), ec))                                                           \
    X(createInputStream, "createInputStream(ec)", boost::shared_ptr<std::istream>, createInputStream,            \
      (const std::u16string& p, int mode, boost::system::error_code& ec), (&p), (), std::to_string(mode),        \
      Failure::inCode(ec), (path(0), mode, ec))                                                                   \
    X(createOutputStream, "createOutputStream(ec)", boost::shared_ptr<std::ostream>, createOutputStream,         \
      (const std::u16string& p, int mode, boost::system::error_code& ec), (&p), (), std::to_string(mode),        \
      Failure::inCode(ec), (path(0), mode, ec))                                                                   \
    X(exchange, "exchange", void, exchange, (const std::u16string& a, const std::u16string& b), (&a, &b), (), "", \
      Failure::throwing(), (path(0), path(1)))                                                                    \
    X(syncFile, "syncFile", void, syncFile, (const std::u16string& p), (&p), (), "", Failure::throwing(),         \
      (path(0)))                                                                                                  \
    X(syncFolder, "syncFolder", void, syncFolder, (const std::u16string& p), (&p), (), "", Failure::throwing(),   \
      (path(0)))                                                                                                  \
    X(getEntries, "getEntries", void, getEntries,                                                                 \
      (const std::u16string& folder, std::vector<std::u16string>& out), (&folder), (), "", Failure::throwing(),   \
      (path(0), out))                                                                                             \
    X(openFolder, "openFolder", std::unique_ptr<FolderHandle>, openFolder,                                        \
      (const std::u16string& p, LockMode lock, std::chrono::milliseconds wait), (&p), (),                         \
      std::to_string(static_cast<int>(lock)), Failure::throwing(), (path(0), lock, wait))                         \
    X(createFile, "createFile(ec)", void, createFile, (const std::u16string& p, boost::system::error_code& ec),  \
      (&p), (), "", Failure::inCode(ec), (path(0), ec))                                                           \
    X(createFolder, "createFolder(ec)", void, createFolder,                                                       \
      (const std::u16string& p, boost::system::error_code& ec), (&p), (), "", Failure::inCode(ec), (path(0), ec))  \
    X(resolvePath, "resolvePath", std::u16string, resolvePath, (const std::u16string& p), (&p), (), "",           \
      Failure::throwing(), (path(0)))                                                                             \
    X(existsIn, "existsIn", bool, existsIn, (FolderHandle & folder, const std::u16string& rel),                   \
      (&folder.path(), &rel), (&folder), "", Failure::throwing(), (held(0), path(1)))                             \
    X(createFoldersIn, "createFoldersIn", void, createFoldersIn, (FolderHandle & folder, const std::u16string& rel), \
      (&folder.path(), &rel), (&folder), "", Failure::throwing(), (held(0), path(1)))                             \
    X(createFileIn, "createFileIn(ec)", void, createFileIn,                                                       \
      (FolderHandle & folder, const std::u16string& rel, boost::system::error_code& ec), (&folder.path(), &rel),  \
      (&folder), "", Failure::inCode(ec), (held(0), path(1), ec))                                                 \
    X(createFolderIn, "createFolderIn(ec)", void, createFolderIn,                                                 \
      (FolderHandle & folder, const std::u16string& rel, boost::system::error_code& ec), (&folder.path(), &rel),  \
      (&folder), "", Failure::inCode(ec), (held(0), path(1), ec))                                                 \
    X(copyIn, "copyIn", bool, copyIn,                                                                             \
      (FolderHandle & from, const std::u16string& fromRel, FolderHandle& to, const std::u16string& toRel,         \
       opc::ExistsMode mode),                                                                                     \
      (&from.path(), &fromRel, &to.path(), &toRel), (&from, &to), std::to_string(static_cast<int>(mode)),         \
      Failure::throwing(), (held(0), path(1), held(1), path(3), mode))                                            \
    X(carryIn, "carryIn", bool, carryIn,                                                                          \
      (FolderHandle & from, const std::u16string& fromRel, FolderHandle& to, const std::u16string& toRel),        \
      (&from.path(), &fromRel, &to.path(), &toRel), (&from, &to), "", Failure::throwing(),                        \
      (held(0), path(1), held(1), path(3)))                                                                       \
    X(checkCarriedIn, "checkCarriedIn", bool, checkCarriedIn,                                                     \
      (FolderHandle & to, const std::u16string& rel, std::u16string& bad, boost::system::error_code& why),        \
      (&to.path(), &rel), (&to), "", Failure::throwing(), (held(0), path(1), bad, why))                           \
    X(removeAllIn, "removeAllIn(ec)", void, removeAllIn,                                                          \
      (FolderHandle & folder, const std::u16string& rel, boost::system::error_code& ec), (&folder.path(), &rel),  \
      (&folder), "", Failure::inCode(ec), (held(0), path(1), ec))                                                 \
    X(createInputStreamIn, "createInputStreamIn(ec)", boost::shared_ptr<std::istream>, createInputStreamIn,      \
      (FolderHandle & folder, const std::u16string& rel, int mode, boost::system::error_code& ec),                \
      (&folder.path(), &rel), (&folder), std::to_string(mode), Failure::inCode(ec), (held(0), path(1), mode, ec)) \
    X(createOutputStreamIn, "createOutputStreamIn(ec)", boost::shared_ptr<std::ostream>, createOutputStreamIn,   \
      (FolderHandle & folder, const std::u16string& rel, int mode, boost::system::error_code& ec),                \
      (&folder.path(), &rel), (&folder), std::to_string(mode), Failure::inCode(ec), (held(0), path(1), mode, ec)) \
    X(createNewOutputStreamIn, "createNewOutputStreamIn(ec)", boost::shared_ptr<std::ostream>,                    \
      createNewOutputStreamIn, (FolderHandle & folder, const std::u16string& rel, boost::system::error_code& ec), \
      (&folder.path(), &rel), (&folder), "", Failure::inCode(ec), (held(0), path(1), ec))                         \
    X(syncFileIn, "syncFileIn", void, syncFileIn, (FolderHandle & folder, const std::u16string& rel),             \
      (&folder.path(), &rel), (&folder), "", Failure::throwing(), (held(0), path(1)))                             \
    X(syncStreamIn, "syncStreamIn", bool, syncStreamIn,                                                          \
      (FolderHandle & folder, const std::u16string& rel, std::ostream& stream), (&folder.path(), &rel), (&folder), \
      "", Failure::throwing(), (held(0), path(1), stream))                                                        \
    X(syncFolderIn, "syncFolderIn", void, syncFolderIn, (FolderHandle & folder, const std::u16string& rel),       \
      (&folder.path(), &rel), (&folder), "", Failure::throwing(), (held(0), path(1)))                             \
    X(listFilesIn, "listFilesIn", void, listFilesIn, (FolderHandle & folder, const FileFound& found),             \
      (&folder.path()), (&folder), "", Failure::throwing(), (held(0), found))                                     \
    X(holdLargeFilesIn, "holdLargeFilesIn", std::unique_ptr<HeldFiles>, holdLargeFilesIn,                         \
      (FolderHandle & folder, const std::vector<std::u16string>& rels), (&folder.path()), (&folder),              \
      std::to_string(rels.size()), Failure::quietly(), (held(0), rels))

namespace opc {

// A FileSystemOps that forwards every member to another one, each call
// passing one pair of hooks on the way, so that a wrapper (a test double, a
// tool that waits for locks its own way, a caller's file system over the
// local one) overrides a hook, or the one member whose result it changes,
// and nothing else. The anchored members reach the target with the target's
// own handles, so the wrapped file system runs as it would alone; so do
// flushes() and allowsConcurrentCalls(), which are the target's.
class OPC_CORE_API ForwardingFileSystemOps : public FileSystemOps {
public:
    enum class Op {
#define OPC_OP_ENUMERATOR(op, ...) op,
        OPC_FORWARDED_MEMBERS(OPC_OP_ENUMERATOR)
#undef OPC_OP_ENUMERATOR
    };
    // The member's name, "(ec)" marking the error-code forms.
    static const char* nameOf(Op op);

    // One forwarded call, as the hooks see it.
    class Invocation {
    public:
        static constexpr std::size_t kMostPaths = 4;
        static constexpr std::size_t kMostFolders = 2;

        Op op() const { return m_op; }
        // The path arguments; an anchored member's held folder is there as
        // the path it was opened at, followed by the relative name.
        std::size_t pathCount() const { return m_pathCount; }
        const std::u16string& path(std::size_t i) const { return *m_paths[i]; }
        // Replaces path i for the target; a held folder's path is there for
        // the record only, and the call still reaches the folder held.
        void setPath(std::size_t i, std::u16string path) {
            // Made only when a hook rewrites: most calls pass as they came.
            if (!m_rewritten) m_rewritten.reset(new std::u16string[kMostPaths]);
            m_rewritten[i] = std::move(path);
            m_paths[i] = &m_rewritten[i];
        }
        // The held folders of an anchored member, as the caller passed them.
        std::size_t folderCount() const { return m_folderCount; }
        FolderHandle& folder(std::size_t i) const { return *m_folders[i]; }
        // The recorded non-path argument, "" for none.
        const std::string& detail() const { return m_detail; }

    private:
        friend class ForwardingFileSystemOps;
        Invocation(Op op, std::initializer_list<const std::u16string*> paths,
                   std::initializer_list<FolderHandle*> folders, std::string detail);

        Op m_op;
        std::size_t m_pathCount = 0;
        std::size_t m_folderCount = 0;
        const std::u16string* m_paths[kMostPaths] = {};
        FolderHandle* m_folders[kMostFolders] = {};
        std::string m_detail;
        std::unique_ptr<std::u16string[]> m_rewritten;
    };

    // The handle openFolder returns: the target's, held inside. A wrapper
    // that hands out its own handles derives them from this one, so that its
    // anchored calls still reach the target's.
    class OPC_CORE_API Folder : public FolderHandle {
    public:
        // At the target's path, or at path as the wrapper's callers name it.
        Folder(const ForwardingFileSystemOps& owner, std::unique_ptr<FolderHandle> target);
        Folder(const ForwardingFileSystemOps& owner, std::u16string path, std::unique_ptr<FolderHandle> target);
        ~Folder() override;
        // The target's answer.
        bool isAt(const std::u16string& path) override;
        FolderHandle& target() { return *m_target; }

    private:
        friend class ForwardingFileSystemOps;
        const ForwardingFileSystemOps* m_owner;
        std::unique_ptr<FolderHandle> m_target;
    };

    explicit ForwardingFileSystemOps(FileSystemOps& target) : m_target(&target) {}
    ~ForwardingFileSystemOps() override;

#define OPC_DECLARE_FORWARDED(op, name, Result, member, parameters, ...) Result member parameters override;
    OPC_FORWARDED_MEMBERS(OPC_DECLARE_FORWARDED)
#undef OPC_DECLARE_FORWARDED

    bool flushes() const override { return m_target->flushes(); }
    bool allowsConcurrentCalls() const override { return m_target->allowsConcurrentCalls(); }

protected:
    // Runs before the target is called, and may rewrite the call's paths. A
    // code that is not clear fails the call without reaching the target: in
    // ec for the error-code forms, as an Exception with that code for the
    // others (holdLargeFilesIn, which never throws, then holds nothing). May
    // be called from several threads at once where the target allows it.
    virtual boost::system::error_code before(Invocation& call);
    // Runs once the target returned (in the error-code forms, whatever it
    // left in ec); not when it threw or before() failed the call.
    virtual void after(const Invocation& call);

    FileSystemOps& target() { return *m_target; }
    // The target's handle for a folder opened through this wrapper; any
    // other handle as it is, which the target then serves by its path.
    FolderHandle& targetHandle(FolderHandle& folder) const;

private:
    // How a call that before() failed reports it.
    struct Failure {
        boost::system::error_code* ec;
        bool quiet;
        static Failure throwing() { return {nullptr, false}; }
        static Failure inCode(boost::system::error_code& ec) { return {&ec, false}; }
        static Failure quietly() { return {nullptr, true}; }
    };
    // True when the call may go on to the target.
    bool admit(Invocation& call, Failure failure);
    // Calls the target, then after().
    template <typename Result, typename Forward>
    Result finish(const Invocation& call, Forward forward);

    FileSystemOps* m_target;
};

}  // namespace opc
