#pragma once
// Records the framework tests (JSON reader and writer, body reader, router)
// decode and encode. They are the test's own, shaped after the kinds of
// record the API has: a plain text, nested records, optional, defaulted and
// generic members, lists, 32-bit integers and reals.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon::sample {

struct VoidBillRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidBillRequest, (), (reason))

struct SelectOutletRequest {
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(SelectOutletRequest, (), (outlet_id))

struct DeviceInfo {
    std::string name;
    std::string identifier;
};
BOOST_DESCRIBE_STRUCT(DeviceInfo, (), (name, identifier))

struct SignInRequest {
    std::string tenant_id;
    std::string username;
    std::string password;
    DeviceInfo device_info;
};
BOOST_DESCRIBE_STRUCT(SignInRequest, (), (tenant_id, username, password, device_info))

struct LogoutRequest {
    std::optional<std::string> reason;
    static constexpr std::array<std::string_view, 1> json_defaulted{"reason"};
};
BOOST_DESCRIBE_STRUCT(LogoutRequest, (), (reason))

struct PinLoginRequest {
    std::string quick_code;
    std::string pin;
    std::string business_id;
    std::optional<std::string> outlet_id;
    static constexpr std::array<std::string_view, 1> json_defaulted{"business_id"};
};
BOOST_DESCRIBE_STRUCT(PinLoginRequest, (), (quick_code, pin, business_id, outlet_id))

struct LocalSetupRequest {
    std::string business_name;
    std::string owner_name;
    std::string owner_email;
    std::string password;
    std::optional<std::string> bill_number_prefix;
};
BOOST_DESCRIBE_STRUCT(LocalSetupRequest, (), (business_name, owner_name, owner_email, password, bill_number_prefix))

struct FirstCountRequest {
    double counted_cash = 0;
};
BOOST_DESCRIBE_STRUCT(FirstCountRequest, (), (counted_cash))

struct UpdateSettingRequest {
    nlohmann::json value;
};
BOOST_DESCRIBE_STRUCT(UpdateSettingRequest, (), (value))

struct ReorderRequest {
    std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(ReorderRequest, (), (ids))

struct PrintReceiptRequest {
    std::optional<bool> open_drawer;
};
BOOST_DESCRIBE_STRUCT(PrintReceiptRequest, (), (open_drawer))

struct BootstrapParams {
    std::optional<std::string> outlet_id;
    std::optional<bool> include_stock;
};
BOOST_DESCRIBE_STRUCT(BootstrapParams, (), (outlet_id, include_stock))

struct PresetJson {
    std::optional<std::string> id;
    std::optional<std::int32_t> columns;
};
BOOST_DESCRIBE_STRUCT(PresetJson, (), (id, columns))

struct AuthResponse {
    bool success = false;
    std::optional<std::string> token;
    std::string role;
    std::optional<std::vector<std::string>> outlet_ids;
    static constexpr std::array<std::string_view, 1> json_defaulted{"outlet_ids"};
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (), (success, token, role, outlet_ids))

struct ClosingCountItem {
    std::string item_id;
    std::string name;
    std::string unit;
    std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(ClosingCountItem, (), (item_id, name, unit, status))

struct ExpenseCategory {
    std::string id;
    std::string business_id;
    std::string name;
    std::optional<std::string> account_code;
    std::int64_t display_order = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
};
BOOST_DESCRIBE_STRUCT(ExpenseCategory, (),
                      (id, business_id, name, account_code, display_order, created_at, updated_at, deleted_at))

}  // namespace plivon::sample
