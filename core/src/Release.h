// Descriptors of removed files, closed on a thread of their own: closing the
// last one frees the file's storage, which can take long.
#pragma once

#include "Posix.h"

#include <vector>

namespace opc {
namespace posix {

// Closes each of fds soon, off the caller's thread (on it, should no thread
// start). awaitReleases (Posix.h) waits for them.
void releaseLater(std::vector<Fd> fds);

}  // namespace posix
}  // namespace opc
