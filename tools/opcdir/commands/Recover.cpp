// opcdir recover: the core library's crash-recovery rule from the command line.
#include "cli/Arguments.h"
#include "cli/Errors.h"
#include "cli/Options.h"
#include "commands/Commands.h"
#include "package/Package.h"
#include "package/PartNames.h"
#include "platform/System.h"

#include <opc/core/Recovery.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace opcdir {

namespace {

std::u16string wide(const std::string& path) {
    return widePath(path);
}

// The dry run changes only the verb, so the preview and the real run name the same folder and
// reason. InUse and Keep break out of the switch to the shared last line, which reads the same
// either way because nothing is touched.
std::string stepLine(const opc::RecoveryStep& step, bool dryRun) {
    using Action = opc::RecoveryStep::Action;
    const std::string folder = opc::toUtf8(step.folder);
    switch (step.action) {
    case Action::RemoveLeftover:
    case Action::RemoveUnfinished:
        return (dryRun ? "would remove " : "removed ") + folder + ": " + step.why;
    case Action::Restore:
        return (dryRun ? "would rename " : "renamed ") + folder + " to " + opc::toUtf8(step.package) + ": " + step.why;
    case Action::InUse:
    case Action::Keep:
        break;
    }
    return "left " + folder + " alone: " + step.why;
}

}  // namespace

int runRecover(const std::vector<std::string>& args, const Options& options) {
    // A copy, because trailing separators are cut off below: "out/a/" becomes "out/a", while "/"
    // stays whole. With the separator left on, the name after the last one would be empty, and an
    // empty name stands for a whole folder of packages further down.
    std::string path = args.at(0);
    while (path.size() > 1 && isPathSeparator(path.back())) path.pop_back();
    const bool dryRun = options.dryRun;
    WaitingFileSystemOps fs(lockWait(options), durability(options), locking(options));
    const std::u16string target = wide(path);

    std::string parent;
    std::string name;
    const bool exists = guarded(path, "", [&] { return fs.exists(target); });
    // A path that does not exist counts as a package, since a Restore step may be what renames a
    // folder back to that name. The + 1 skips the leading slash of the part name, which appendPath
    // is to join to the folder.
    const bool isPackage =
        !exists || guarded(path, "", [&] { return fs.exists(fs.appendPath(target, wide(kContentTypesName + 1))); });
    if (isPackage) {
        std::string full = path;
        const std::size_t slash = lastPathSeparator(full);
        std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
        if (base == "." || base == "..") {
            // Only a name tells the package's temporary folders apart.
            full = resolvedPath(path);
            if (full.empty()) throw Failure(path, "", std::string("cannot find its folder: ") + std::strerror(errno));
        }
        // Searched again because full may have been replaced by the resolved path. For "out/a" the
        // name is "a"; without any separator the whole path is the name.
        const std::size_t cut = lastPathSeparator(full);
        parent = parentOf(full);
        name = cut == std::string::npos ? full : full.substr(cut + 1);
    } else if (guarded(path, "", [&] { return fs.isFolder(target); })) {
        // The name stays empty here, and the message for an empty result relies on that to speak
        // of any package in the folder.
        parent = path;
    } else {
        throw Failure(path, "", "is neither a package folder nor a folder that holds packages");
    }

    // The inner catch sits inside the guarded call so that it sees the library's exception first
    // and can turn a busy lock into its own message; other errors are rethrown unchanged.
    const std::vector<opc::RecoveryStep> steps = guarded(parent, "", [&] {
        try {
            return opc::recoverCommits(fs, wide(parent), wide(name), dryRun);
        } catch (const opc::Exception& e) {
            // Said as a commit that waits for the lock says it.
            if (e.code() == boost::system::errc::device_or_resource_busy)
                throw Failure(parent, "", "another commit in \"" + printable(parent) +
                                              "\" did not finish in time; nothing was changed");
            throw;
        }
    });
    std::string out;
    for (const opc::RecoveryStep& step : steps) out += printable(stepLine(step, dryRun)) + "\n";
    if (steps.empty())
        out = printable("nothing to recover: no temporary folder of " + (name.empty() ? "a package in " + parent : path) +
                        " is left") +
              "\n";
    // The flush belongs to the check: fwrite may only fill the buffer, so a full disk can show up
    // as late as fflush.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
    return 0;
}

}  // namespace opcdir
