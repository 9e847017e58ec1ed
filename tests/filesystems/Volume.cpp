/*
 * Builds small file systems as root and mounts them on a fresh folder for tests. Volume::make
 * takes the kind's Recipe, checks for the device nodes and tools it needs, then formats an image
 * and attaches it to a loop device where the recipe has a mkfs, and mounts it. A failure returns
 * null with why set, and the destructor undoes what m_loop and m_mounted say was done. The mounted
 * path is also kept in g_mounted for the SIGALRM handler. failOnAlarm only installs that handler,
 * so the caller has to arm the alarm.
 */
#include "Volume.h"

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace opc {
namespace testing {
namespace {

// The tool's path, looked up where Debian installs system tools too.
std::string findTool(const std::string& name) {
    // The first folder holding an executable of that name wins; an empty result means none does.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Runs a shell command; its output goes to out. Returns the exit status.
int run(const std::string& command, std::string* out = nullptr) {
    std::string text;
    // Error output is merged in, so a failing tool's own words end up in the caller's why.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    const int status = ::pclose(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (out) *out = text;
    // A command killed by a signal has no exit status and gives -1, so callers that test for 0 see
    // it as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

struct Recipe {
    const char* mkfs;       // null: no image (tmpfs)
    const char* mkfsArgs;
    const char* mounter;    // a FUSE program, or null for mount(8)
    const char* mountArgs;  // for mount(8): type and options
    long sizeMiB;
    bool fuse;
};

// Without mkfs, make skips the image and the loop device, so sizeMiB is 0 for tmpfs and its limits
// stand in the mount options instead.
Recipe recipeOf(VolumeKind kind) {
    switch (kind) {
    case VolumeKind::Exfat: return {"mkfs.exfat", "", "mount.exfat-fuse", "", 32, true};
    case VolumeKind::Fat: return {"mkfs.vfat", "", "fusefat", "-o rw+", 32, true};
    case VolumeKind::Ext4FewInodes: return {"mkfs.ext4", "-q -F -N 64 -b 1024 -O ^has_journal", nullptr, "-t ext4", 8, false};
    case VolumeKind::Ext4Small: return {"mkfs.ext4", "-q -F -b 1024 -O ^has_journal", nullptr, "-t ext4", 4, false};
    case VolumeKind::Ext4Discard: return {"mkfs.ext4", "-q -F", nullptr, "-t ext4 -o discard", 128, false};
    case VolumeKind::TmpfsSmall: return {nullptr, "", nullptr, "-t tmpfs -o size=1m", 0, false};
    case VolumeKind::TmpfsFewInodes: return {nullptr, "", nullptr, "-t tmpfs -o size=8m,nr_inodes=48", 0, false};
    case VolumeKind::Btrfs: return {"mkfs.btrfs", "-q -f", nullptr, "-t btrfs", 128, false};
    }
    return {};
}

// The volume mounted last, for the alarm's handler, which can only make
// system calls.
char g_mounted[4096];

void onAlarm(int) {
    static const char message[] = "filesystem test: timed out; detaching the volume\n";
    // The handler may interrupt any code, so it uses plain system calls rather than stdio; the -1
    // leaves out the terminating null.
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    // An empty first character means no volume is recorded. MNT_DETACH returns without waiting for
    // a driver that hangs.
    if (g_mounted[0]) ::umount2(g_mounted, MNT_DETACH);
    ::_exit(1);
}

}  // namespace

void failOnAlarm() {
    struct sigaction sa {};
    sa.sa_handler = onAlarm;
    ::sigaction(SIGALRM, &sa, nullptr);
}

const char* kindName(VolumeKind kind) {
    switch (kind) {
    case VolumeKind::Exfat: return "exFAT";
    case VolumeKind::Fat: return "FAT";
    case VolumeKind::Ext4FewInodes: return "ext4 with few inodes";
    case VolumeKind::Ext4Small: return "small ext4";
    case VolumeKind::Ext4Discard: return "ext4 with discard";
    case VolumeKind::TmpfsSmall: return "small tmpfs";
    case VolumeKind::TmpfsFewInodes: return "tmpfs with few inodes";
    case VolumeKind::Btrfs: return "btrfs";
    }
    return "?";
}

std::unique_ptr<Volume> Volume::make(VolumeKind kind, std::string& why) {
    if (::geteuid() != 0) {
        why = std::string("mounting a ") + kindName(kind) + " volume needs root";
        return nullptr;
    }
    const Recipe r = recipeOf(kind);
    if (r.fuse && ::access("/dev/fuse", F_OK) != 0) {
        why = "no /dev/fuse for the FUSE driver";
        return nullptr;
    }
    if (r.mkfs && ::access("/dev/loop-control", F_OK) != 0) {
        why = "no loop devices (/dev/loop-control)";
        return nullptr;
    }
    // Every tool is looked up before anything is created, so a missing one is reported by name
    // with nothing to undo.
    std::vector<std::string> tools = {"mount", "umount"};
    if (r.mkfs) tools.insert(tools.end(), {r.mkfs, "losetup"});
    if (r.mounter) tools.push_back(r.mounter);
    std::string mkfs, losetup, mounter;
    for (const std::string& t : tools) {
        const std::string path = findTool(t);
        if (path.empty()) {
            why = t + " is not installed (scripts/setup.sh installs it)";
            return nullptr;
        }
        if (r.mkfs && t == r.mkfs) mkfs = path;
        if (t == "losetup") losetup = path;
        if (r.mounter && t == r.mounter) mounter = path;
    }

    // The constructor is private, which rules out make_unique. From here on each early return runs
    // the destructor on a half-made volume.
    std::unique_ptr<Volume> v(new Volume());
    v->m_mount = v->m_dir / "mnt";
    if (::mkdir(v->m_mount.c_str(), 0755) != 0) {
        why = "cannot make the mount folder";
        return nullptr;
    }
    std::string out;
    std::string source = "tmpfs";
    if (r.mkfs) {
        const std::string image = v->m_dir / "image";
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The shift turns MiB into bytes: 32 << 20 is 33554432. ftruncate sets the length without
        // writing the data.
        const bool sized = fd >= 0 && ::ftruncate(fd, r.sizeMiB << 20) == 0;
        if (fd >= 0) ::close(fd);
        if (!sized) {
            why = "cannot make the image file";
            return nullptr;
        }
        if (run(mkfs + " " + r.mkfsArgs + " " + quote(image), &out) != 0) {
            why = r.mkfs + std::string(" failed: ") + out;
            return nullptr;
        }
        // Other programs take loop devices at the same time: try again when
        // the free one found was taken meanwhile.
        for (int attempt = 0; attempt < 5 && v->m_loop.empty(); ++attempt) {
            // losetup prints the device it took, and run has trimmed the newline, so out can serve
            // as the path. The prefix test rejects output that starts with a warning. Five
            // attempts sleep for one second at most.
            if (run(losetup + " -f --show " + quote(image), &out) == 0 && out.compare(0, 5, "/dev/") == 0)
                v->m_loop = out;
            else
                ::usleep(200000);
        }
        if (v->m_loop.empty()) {
            why = "losetup found no free loop device: " + out;
            return nullptr;
        }
        source = v->m_loop;
    }
    // For TmpfsSmall this gives mount -t tmpfs -o size=1m 'tmpfs' followed by the quoted folder; a
    // FUSE program gets its options, source and folder in the same order.
    const std::string command = mounter.empty()
                                    ? "mount " + std::string(r.mountArgs) + " " + quote(source) + " " + quote(v->m_mount)
                                    : mounter + " " + r.mountArgs + " " + quote(source) + " " + quote(v->m_mount);
    if (run(command, &out) != 0) {
        why = "mounting failed: " + out;
        return nullptr;
    }
    // Set before the wait below, so that the destructor unmounts even when the mount never shows
    // up.
    v->m_mounted = true;
    // A FUSE driver answers once it is up; until then the folder is the
    // empty one underneath.
    struct stat mountSt, dirSt;
    // A mounted file system has another device number than the folder around it, so differing
    // st_dev values prove the mount is there. Fifty rounds of 100 ms wait about five seconds.
    for (int i = 0; i < 50; ++i) {
        if (::stat(v->m_mount.c_str(), &mountSt) == 0 && ::stat(v->m_dir.path().c_str(), &dirSt) == 0 &&
            mountSt.st_dev != dirSt.st_dev) {
            // A path that does not fit with its null is left unrecorded rather than cut, since a
            // cut path would name another folder.
            if (v->m_mount.size() < sizeof g_mounted) std::snprintf(g_mounted, sizeof g_mounted, "%s", v->m_mount.c_str());
            return v;
        }
        ::usleep(100000);
    }
    why = "the mount did not appear";
    return nullptr;
}

Volume::~Volume() {
    // Compares the text, so destroying an older volume leaves the record of a newer one alone.
    if (m_mount == g_mounted) g_mounted[0] = 0;
    if (m_mounted) {
        // A FUSE driver may still be busy for a moment; then try again, and
        // at last detach lazily so that nothing stays mounted.
        bool done = false;
        // Up to twenty attempts, about two seconds. m_dir is destroyed after this body, so the
        // unmount comes before the TempDir goes.
        for (int attempt = 0; attempt < 20 && !done; ++attempt) {
            done = ::umount(m_mount.c_str()) == 0;
            if (!done) ::usleep(100000);
        }
        if (!done) ::umount2(m_mount.c_str(), MNT_DETACH);
    }
    if (!m_loop.empty()) {
        // Detached when its last user (a FUSE driver on its way out) lets go.
        run("losetup -d " + quote(m_loop));
    }
}

}  // namespace testing
}  // namespace opc
