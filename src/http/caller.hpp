#pragma once
// The verified caller of a request: the content of a staff token once the
// token layers have checked it. Keys are written in this order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::http {

struct Caller {
    std::string sub;
    std::string org_id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string role;
    std::int64_t exp = 0;
    std::int64_t iat = 0;
    std::optional<std::string> device_id;
    std::vector<std::string> permissions;

    // An absent permission list reads as empty.
    static constexpr std::array<std::string_view, 1> json_defaulted{"permissions"};
};
BOOST_DESCRIBE_STRUCT(Caller, (), (sub, org_id, business_id, outlet_id, role, exp, iat, device_id, permissions))

}  // namespace plivon::http
