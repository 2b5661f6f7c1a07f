#include "access/password_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "base/ids.hpp"

namespace plivon::access {
namespace {

// Hashing is all CPU. Keep four CPUs free of it, and let it yield to the
// threads that serve requests, so a burst of sign-ins never stalls the rest
// of the API.
class HashingSlot {
public:
    HashingSlot() {
        thread_local bool lowered = false;
        if (!lowered) {
            lowered = true;
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        }
        slots().acquire();
    }
    ~HashingSlot() { slots().release(); }

private:
    static std::counting_semaphore<>& slots() {
        static std::counting_semaphore<> s(static_cast<std::ptrdiff_t>(slot_count()));
        return s;
    }
    static unsigned slot_count() {
        cpu_set_t set;
        const unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                          : std::thread::hardware_concurrency();
        return cpus > 5 ? cpus - 4 : 1;
    }
};

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view text, int cost) {
    if (cost < 4 || cost > 31) return std::unexpected("invalid cost: " + std::to_string(cost));
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the text contains a NUL character"));
    if (text.size() >= kSecretLimit) return std::unexpected(std::string("the text is too long to hash"));
    unsigned char salt_bytes[16];
    base::random_bytes(salt_bytes, sizeof salt_bytes);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt_bytes),
                         sizeof salt_bytes, setting, sizeof setting) == nullptr) {
        return std::unexpected(std::string("invalid salt: ") + std::strerror(errno));
    }
    crypt_data data{};
    const std::string phrase(text);
    HashingSlot slot;
    const char* hashed = crypt_rn(phrase.c_str(), setting, &data, sizeof data);
    std::string out = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
    OPENSSL_cleanse(&data, sizeof data);
    if (out.empty()) return std::unexpected(std::string("hashing failed: ") + std::strerror(errno));
    return out;
}

std::optional<std::string> secret_too_long(std::string_view field, std::string_view secret) {
    if (secret.size() < kSecretLimit) return std::nullopt;
    return std::string(field) + " must be shorter than " + std::to_string(kSecretLimit) + " bytes";
}

bool verify_password(std::string_view text, const std::string& stored_hash) {
    if (text.find('\0') != std::string_view::npos || stored_hash.empty()) return false;
    crypt_data data{};
    const std::string phrase(text);
    HashingSlot slot;
    const char* hashed = crypt_rn(phrase.c_str(), stored_hash.c_str(), &data, sizeof data);
    bool match = false;
    if (hashed != nullptr && hashed[0] != '*') {
        const std::string_view computed(hashed);
        match = computed.size() == stored_hash.size() &&
                CRYPTO_memcmp(computed.data(), stored_hash.data(), computed.size()) == 0;
    }
    OPENSSL_cleanse(&data, sizeof data);
    return match;
}

}  // namespace plivon::access
