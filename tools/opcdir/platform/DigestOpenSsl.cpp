/*
 * Computes SHA-256 through one libcrypto context, which the constructor starts, update feeds and
 * hex finishes, so no update may follow hex.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace opcdir {

struct Sha256::Impl {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Freeing a null context is allowed, so a failed allocation needs no check here.
    ~Impl() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : m_impl(new Impl) {
    if (!m_impl->context || EVP_DigestInit_ex(m_impl->context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("could not start a SHA-256 digest");
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t size) {
    // An empty update skips the call, so data may then be null.
    if (size && EVP_DigestUpdate(m_impl->context, data, size) != 1) throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_impl->context, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // length is what libcrypto wrote, 32 bytes for SHA-256, not the larger size of the buffer.
    for (unsigned int i = 0; i < length; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

}  // namespace opcdir
