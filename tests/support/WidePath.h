// A test's UTF-8 path as the Windows calls take it: long-path form, with
// backslashes.
#pragma once

#include <opc/core/FileSystemOps.h>

#include <string>

namespace opc::testing {

inline std::wstring wideOf(const std::string& path) {
    const std::u16string p = opc::fromUtf8("\\\\?\\" + path);
    std::wstring w(p.begin(), p.end());
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

}  // namespace opc::testing
