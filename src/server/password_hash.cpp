/*
 * Turns a password into a salted hash string through libcrypt and checks a password against such a
 * string. The hash carries its own cost and salt, so verification passes it back as the setting
 * and compares the two results; the functions share no state.
 */
#include "server/password_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "util/ids.hpp"

namespace plivon::server {

std::expected<std::string, std::string> hash_password(std::string_view text, int cost) {
    if (cost < 4 || cost > 31) return std::unexpected("invalid cost: " + std::to_string(cost));
    // crypt_rn reads a C string and would stop at the NUL, so "abc" followed by NUL and any tail
    // would hash like "abc".
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("the text contains a NUL character"));
    unsigned char salt_bytes[16];
    util::random_bytes(salt_bytes, sizeof salt_bytes);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt_bytes),
                         sizeof salt_bytes, setting, sizeof setting) == nullptr) {
        return std::unexpected(std::string("invalid salt: ") + std::strerror(errno));
    }
    crypt_data data{};
    const std::string phrase(text);
    const char* hashed = crypt_rn(phrase.c_str(), setting, &data, sizeof data);
    // Failure may arrive as null or as a string starting with '*'. The copy must precede the wipe,
    // since the result lives inside data.
    std::string out = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
    OPENSSL_cleanse(&data, sizeof data);
    if (out.empty()) return std::unexpected(std::string("hashing failed: ") + std::strerror(errno));
    return out;
}

bool verify_password(std::string_view text, const std::string& stored_hash) {
    if (text.find('\0') != std::string_view::npos || stored_hash.empty()) return false;
    crypt_data data{};
    const std::string phrase(text);
    const char* hashed = crypt_rn(phrase.c_str(), stored_hash.c_str(), &data, sizeof data);
    bool match = false;
    if (hashed != nullptr && hashed[0] != '*') {
        const std::string_view computed(hashed);
        // CRYPTO_memcmp needs equal lengths, so size is tested first.
        match = computed.size() == stored_hash.size() &&
                CRYPTO_memcmp(computed.data(), stored_hash.data(), computed.size()) == 0;
    }
    OPENSSL_cleanse(&data, sizeof data);
    return match;
}

}  // namespace plivon::server
