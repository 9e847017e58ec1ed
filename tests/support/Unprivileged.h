// Real "permission denied", for root too.
#pragma once

#include <functional>

namespace opc {
namespace testing {

// Runs body on a thread of its own whose effective capabilities are cleared,
// so that permission bits bind it even when the process runs as root (the
// capabilities of one thread are its own; the rest of the process keeps
// them). Returns false, without running body, when they could not be cleared
// and the process is root. Rethrows whatever body throws.
bool runUnprivileged(const std::function<void()>& body);

}  // namespace testing
}  // namespace opc
