// SHA-256 of part contents, for the lines that stand for binary parts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace opcdir {

// A running SHA-256: libcrypto's on POSIX systems (DigestOpenSsl.cpp), the
// system's own BCrypt on Windows (DigestBCrypt.cpp).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, std::size_t size);
    // The digest in lower-case hexadecimal; the object is spent afterwards.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

inline std::string sha256Hex(const std::string& data) {
    Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

}  // namespace opcdir
