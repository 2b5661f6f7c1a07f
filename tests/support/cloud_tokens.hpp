#pragma once
// Bearer tokens as the fake cloud issues them: HS256 JSON Web Tokens signed
// with the fake cloud's own key (the server never checks a cloud token's
// signature; it only reads the claims).

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace plivon::test {

inline constexpr std::string_view kFakeCloudSigningKey = "fake-cloud-signing-key";

inline std::string mint_cloud_token(const nlohmann::json& claims) {
    const std::string head = base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                             base::base64url_encode(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kFakeCloudSigningKey.data(), static_cast<int>(kFakeCloudSigningKey.size()),
         reinterpret_cast<const unsigned char*>(head.data()), head.size(), mac, &length);
    return head + "." + base::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// A device token of the business that runs out `seconds_left` after `now`
// (no "exp" when `with_exp` is false).
inline std::string mint_device_token(std::string_view business_id, std::int64_t now, std::int64_t seconds_left,
                                     bool with_exp = true) {
    nlohmann::json claims{{"typ", "device"}, {"device_id", "dev-1"}, {"business_id", business_id}};
    if (with_exp) claims["exp"] = now + seconds_left;
    return mint_cloud_token(claims);
}

// An owner's sign-in token of the business.
inline std::string mint_owner_token(std::string_view business_id, std::int64_t now, std::int64_t seconds_left,
                                    std::string_view device_id = "") {
    nlohmann::json claims{
        {"sub", "owner-1"}, {"role", "owner"}, {"business_id", business_id}, {"exp", now + seconds_left}};
    if (!device_id.empty()) claims["device_id"] = device_id;
    return mint_cloud_token(claims);
}

}  // namespace plivon::test
