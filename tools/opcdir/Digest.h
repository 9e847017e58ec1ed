// SHA-256 of part contents, for the lines that stand for binary parts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace opcdir {

// A running SHA-256 (OpenSSL's).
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

std::string sha256Hex(const std::string& data);

}  // namespace opcdir
