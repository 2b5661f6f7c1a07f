/*
 * Hashes the whole input in one OpenSSL call and gives to_hex just the `length` bytes that were
 * written, not the buffer.
 */
#include "base/digest.hpp"

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace plivon::base {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace plivon::base
