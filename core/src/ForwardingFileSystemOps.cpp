/*
 * Passes file system calls on to another FileSystemOps, m_target, with a hook on either side. One
 * table, OPC_FORWARDED_MEMBERS, yields both the operation names and the member bodies. A generated
 * body describes its call in an Invocation, admit() asks before() whether it may go ahead, and
 * finish() calls the target and then after(). Folder handles from the target go out wrapped in a
 * Folder, which targetHandle() takes off again when they come back.
 */
#include <opc/core/ForwardingFileSystemOps.h>

#include <opc/core/Names.h>

#include <type_traits>

// Lets a list with commas pass as one macro argument: put before (a, b) it leaves a, b, and before
// () it leaves nothing.
#define OPC_UNPARENTHESIZE(...) __VA_ARGS__

namespace opc {

const char* ForwardingFileSystemOps::nameOf(Op op) {
    switch (op) {
#define OPC_OP_NAME(op, name, ...) \
    case Op::op: return name;
        OPC_FORWARDED_MEMBERS(OPC_OP_NAME)
#undef OPC_OP_NAME
    }
    return "?";
}

ForwardingFileSystemOps::Invocation::Invocation(Op op, std::initializer_list<const std::u16string*> paths,
                                                std::initializer_list<FolderHandle*> folders, std::string detail)
    : m_op(op), m_detail(std::move(detail)) {
    // Only the addresses are kept, so the strings and handles must outlive the Invocation.
    for (const std::u16string* p : paths) m_paths[m_pathCount++] = p;
    for (FolderHandle* f : folders) m_folders[m_folderCount++] = f;
}

ForwardingFileSystemOps::Folder::Folder(const ForwardingFileSystemOps& owner, std::unique_ptr<FolderHandle> target)
    : FolderHandle(target->path()), m_owner(&owner), m_target(std::move(target)) {}

ForwardingFileSystemOps::Folder::Folder(const ForwardingFileSystemOps& owner, std::u16string path,
                                        std::unique_ptr<FolderHandle> target)
    : FolderHandle(std::move(path)), m_owner(&owner), m_target(std::move(target)) {}

ForwardingFileSystemOps::Folder::~Folder() = default;

bool ForwardingFileSystemOps::Folder::isAt(const std::u16string& path) {
    return m_target->isAt(path);
}

ForwardingFileSystemOps::~ForwardingFileSystemOps() = default;

boost::system::error_code ForwardingFileSystemOps::before(Invocation&) {
    return {};
}

void ForwardingFileSystemOps::after(const Invocation&) {}

FileSystemOps::FolderHandle& ForwardingFileSystemOps::targetHandle(FolderHandle& folder) const {
    // A wrapper's own handle may hold the one made here: both are ours.
    FolderHandle* h = &folder;
    // Stops at a Folder of another owner: that one belongs to a wrapper further in, which has to
    // unwrap it itself.
    for (auto* f = dynamic_cast<Folder*>(h); f && f->m_owner == this; f = dynamic_cast<Folder*>(h))
        h = f->m_target.get();
    return *h;
}

namespace {

// Takes results other than folder handles: for those, the plain overload below wins over an
// equally good template.
template <typename T>
T handedOut(const ForwardingFileSystemOps&, T result) {
    return result;
}

// A folder opened through the wrapper is held in a handle of its own, which
// the anchored members then unwrap.
std::unique_ptr<FileSystemOps::FolderHandle> handedOut(const ForwardingFileSystemOps& self,
                                                       std::unique_ptr<FileSystemOps::FolderHandle> held) {
    // A null handle stays null, since the Folder constructor reads target->path().
    if (!held) return held;
    return std::unique_ptr<FileSystemOps::FolderHandle>(new ForwardingFileSystemOps::Folder(self, std::move(held)));
}

}  // namespace

bool ForwardingFileSystemOps::admit(Invocation& call, Failure failure) {
    const boost::system::error_code failed = before(call);
    if (!failed) return true;
    if (failure.ec) {
        *failure.ec = failed;
        return false;
    }
    // The member then returns Result(), such as false or a null pointer, and the caller is not
    // told why.
    if (failure.quiet) return false;
    throw Exception(std::string("Injected failure of ") + nameOf(call.op()) + " " + printable(call.path(0)) + ": " +
                        failed.message(),
                    failed);
}

// If forward throws, after() is not called. A void result cannot be kept in a variable, hence the
// two branches.
template <typename Result, typename Forward>
Result ForwardingFileSystemOps::finish(const Invocation& call, Forward forward) {
    if constexpr (std::is_void_v<Result>) {
        forward();
        after(call);
    } else {
        Result result = handedOut(*this, forward());
        after(call);
        return result;
    }
}

// The table's arguments are evaluated in the last lambda, after admit(), so path(i) and held(i)
// read the call as before() left it.
#define OPC_FORWARD_MEMBER(op, name, Result, member, parameters, pathList, folderList, text, failure, arguments) \
    auto ForwardingFileSystemOps::member parameters -> Result {                                                    \
        Invocation call(Op::op, {OPC_UNPARENTHESIZE pathList}, {OPC_UNPARENTHESIZE folderList}, text);            \
        [[maybe_unused]] const auto path = [&call](std::size_t i) -> const std::u16string& { return call.path(i); }; \
        [[maybe_unused]] const auto held = [&](std::size_t i) -> FolderHandle& {                                  \
            return targetHandle(call.folder(i));                                                                  \
        };                                                                                                        \
        if (!admit(call, failure)) return Result();                                                               \
        return finish<Result>(call, [&]() -> Result { return m_target->member arguments; });                     \
    }
OPC_FORWARDED_MEMBERS(OPC_FORWARD_MEMBER)
#undef OPC_FORWARD_MEMBER

}  // namespace opc
