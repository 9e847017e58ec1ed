// Finding a relative path below a held folder one name at a time, never
// through a symbolic link: what keeps a session on the folders it holds when
// somebody swaps a folder on the way for a link.
#pragma once

#include "Posix.h"
#include "SystemCalls.h"

#include <boost/system/error_code.hpp>

#include <string>
#include <sys/types.h>

namespace opc {
namespace posix {

// The code for a relative path one of whose folders is a symbolic link; it
// compares equal to operation_not_supported, as a file that is a link does.
boost::system::error_code linkOnPathCode();

// The code for a relative path that crosses a mount point; it compares
// equal to operation_not_supported, as a link on the way does.
boost::system::error_code mountOnPathCode();

// The mount fd lies on (sys::mountOf); false, with errno, when fd cannot
// be examined.
bool mountOf(int fd, MountId& out);
// Whether fd lies on the mount root names; not being able to tell is not.
bool onMount(int fd, const MountId& root);

// A folder and a name in it: where a relative path leads.
struct Place {
    Fd owned;      // the folder, when it had to be opened; else empty
    int dir = -1;  // the folder's descriptor (owned's, or the root's)
    std::string name;
};

// The folder name of the folder dir, opened for *at calls only; a link there
// fails with linkOnPathCode, and, with mount, a folder on another mount than
// mount with mountOnPathCode.
Fd openFolderIn(int dir, const std::string& name, boost::system::error_code& ec, const MountId* mount = nullptr);

// The folder that holds the last name of rel below the folder root, and
// that name, never across a mount point (mountOnPathCode). rel is
// "/"-separated and has no empty, "." or ".." name.
bool placeOf(int root, const std::string& rel, Place& out, boost::system::error_code& ec);

// Opens rel below root with flags (O_NOFOLLOW and O_CLOEXEC added), on
// root's mount only: a mount point on the way or at the last name fails with
// mountOnPathCode. Where the last name is not what flags can open (a link, a
// pipe without a reader, a folder opened to write), ec says what it is
// (notRegularFileCode).
Fd openBeneath(int root, const std::string& rel, int flags, mode_t mode, boost::system::error_code& ec);

}  // namespace posix
}  // namespace opc
