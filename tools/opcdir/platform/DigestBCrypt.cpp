/*
 * Computes SHA-256 through BCrypt. The constructor opens the provider and then a hash on it,
 * update feeds that hash in pieces, and hex finishes it, so no update may follow hex. Failures of
 * these calls are thrown as runtime_error.
 */
#include "platform/Digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <stdexcept>

namespace opcdir {

struct Sha256::Impl {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        // The hash was created from the provider, so it goes first. Either handle may still be
        // null after a failed start.
        if (hash) ::BCryptDestroyHash(hash);
        if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

// If this throws, m_impl is already built, so its destructor releases whatever was opened.
Sha256::Sha256() : m_impl(new Impl) {
    // With no object buffer given, BCrypt keeps the hash state itself.
    if (!succeeded(::BCryptOpenAlgorithmProvider(&m_impl->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(::BCryptCreateHash(m_impl->algorithm, &m_impl->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("could not start a SHA-256 digest");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t size) {
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
    while (size > 0) {
        // BCrypt takes a 32-bit length, so larger data goes in several calls.
        const ULONG chunk = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                                   : static_cast<ULONG>(size);
        if (!succeeded(::BCryptHashData(m_impl->hash, bytes, chunk, 0)))
            throw std::runtime_error("SHA-256 digest failed");
        bytes += chunk;
        size -= chunk;
    }
}

std::string Sha256::hex() {
    UCHAR digest[32];
    if (!succeeded(::BCryptFinishHash(m_impl->hash, digest, sizeof digest, 0)))
        throw std::runtime_error("SHA-256 digest failed");
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const UCHAR byte : digest) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

}  // namespace opcdir
