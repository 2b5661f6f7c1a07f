/*
 * Makes random identifiers: new_uuid_v4() and random_hex() both draw their bytes from
 * random_bytes(), then spell them in hex.
 */
#include "base/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace plivon::base {
void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // OpenSSL's generator failing is not recoverable for identifiers or
    // secrets; the system generator is the fallback.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b;
    random_bytes(b.data(), b.size());
    // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant: 0xFF turns into 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

std::string random_hex(std::size_t count) {
    std::vector<unsigned char> b(count);
    random_bytes(b.data(), b.size());
    return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace plivon::base
