// A file system that keeps apart what was written but not flushed, as a
// power-cut simulator: only what syncFile, syncFolder and their anchored
// forms made durable would survive (syncStreamIn where the target did it). cut() turns the real folder tree into that state; from then on
// every call throws PowerCut, as if the machine were off.
#pragma once

#include <opc/core/ForwardingFileSystemOps.h>

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <tuple>

namespace opc {
namespace testing {

// What every call throws once the power is off; not an opc::Exception, so
// nothing in the library mistakes it for a failure it could handle.
struct PowerCut {};

class PowerCutFileSystemOps : public ForwardingFileSystemOps {
public:
    // Watches the tree below root, which is taken as durable as it is now.
    PowerCutFileSystemOps(FileSystemOps& target, const std::string& root);

    // It models a disk that flushes, over whatever the target does.
    bool flushes() const override { return true; }
    // The power goes off between two calls, at call k of one order: calls
    // on several threads would give each run another order, and another
    // thread's call could change the tree while cut() rebuilds it.
    bool allowsConcurrentCalls() const override { return false; }

    // The power goes off when call number k (1-based, counted from now)
    // begins, before it takes effect; 0: never.
    void cutAtCall(std::size_t k);
    std::size_t callsSinceArmed() const { return m_calls; }
    bool isOff() const { return m_off; }
    // Puts the tree below root in its durable state and turns the power off.
    void cut();

    // Durable only where the target flushed through the stream.
    bool syncStreamIn(FolderHandle& folder, const std::u16string& rel, std::ostream& stream) override;

protected:
    // Every call counts, and may be the one the power goes off at; a flush
    // that returned is taken as durable.
    boost::system::error_code before(Invocation& call) override;
    void after(const Invocation& call) override;

private:
    // A file or folder as the disk knows it: inode and birth time, so that a
    // reused inode number is not taken for the file it once was.
    using Id = std::tuple<dev_t, ino_t, long long, long long>;
    struct Node {
        bool folder = false;
        std::map<std::string, Id> entries;  // folders: name -> what it names
        std::string data;                   // files
    };

    void record(const std::string& path, bool withEntries);
    void rebuild(const Id& id, const std::string& path, std::map<Id, std::string>& made, int depth);

    std::string m_root;
    Id m_rootId;
    std::map<Id, Node> m_durable;
    std::size_t m_calls = 0;
    std::size_t m_cutAt = 0;
    bool m_off = false;
};

}  // namespace testing
}  // namespace opc
