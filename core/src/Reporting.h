// The one catch-to-code adapter of the file system's error-code forms.
#pragma once

#include <opc/core/Exception.h>

#include <boost/system/error_code.hpp>

namespace opc {

// Runs body for an error-code form: ec starts clear, and an Exception thrown
// on the way (a path that is not valid UTF-16, a failure of a throwing member
// called inside) ends up in ec, with a default result.
template <typename F>
auto reportingIn(boost::system::error_code& ec, F body) -> decltype(body()) {
    ec.clear();
    try {
        return body();
    } catch (const Exception& e) {
        ec = e.code();
        return decltype(body())();
    }
}

}  // namespace opc
