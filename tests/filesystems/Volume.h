// A small file system of a given kind, made in an image file and mounted on
// a fresh folder for one test, unmounted and detached afterwards.
#pragma once

#include "TempDir.h"

#include <memory>
#include <string>

namespace opc {
namespace testing {

enum class VolumeKind {
    Exfat,          // exFAT through FUSE: folds case, no links, no permission bits
    Fat,            // FAT through FUSE: chmod fails with ENOSYS
    Ext4FewInodes,  // ext4 with 64 inodes
    Ext4Small,      // ext4 of a few MiB
    Ext4Discard,    // ext4 of 128 MiB mounted with discard: freeing storage takes a while
    TmpfsSmall,     // tmpfs of 1 MiB
    TmpfsFewInodes, // tmpfs of 48 inodes
    Btrfs,          // btrfs: shares file contents (clones), subvolumes refuse links between them
};

const char* kindName(VolumeKind kind);

// Makes SIGALRM end the test, detaching the volume mounted last, so that a
// driver that hangs neither stalls the suite nor stays mounted.
void failOnAlarm();

class Volume {
public:
    // A mounted volume, or null with why set to the reason it cannot be made
    // here (not root, no /dev/fuse, a tool missing, the mount refused).
    static std::unique_ptr<Volume> make(VolumeKind kind, std::string& why);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    const std::string& path() const { return m_mount; }
    std::string operator/(const std::string& rel) const { return m_mount + "/" + rel; }

private:
    Volume() = default;

    TempDir m_dir;
    std::string m_mount;
    std::string m_loop;  // the loop device, if any
    bool m_mounted = false;
};

}  // namespace testing
}  // namespace opc
