#include "Unprivileged.h"

#if defined(_WIN32)

namespace opc {
namespace testing {

// Permission bits mean nothing on Windows: the tests that need them do not apply.
bool runUnprivileged(const std::function<void()>&) {
    return false;
}

}  // namespace testing
}  // namespace opc

#else

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace opc {
namespace testing {
namespace {

// glibc wraps neither call; clearing effective bits needs no privilege.
bool clearEffectiveCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& d : data) d.effective = 0;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool runUnprivileged(const std::function<void()>& body) {
    bool ran = false;
    std::exception_ptr thrown;
    std::thread([&] {
        if (!clearEffectiveCapabilities() && ::geteuid() == 0) return;
        ran = true;
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    }).join();
    if (thrown) std::rethrow_exception(thrown);
    return ran;
}

}  // namespace testing
}  // namespace opc

#endif
