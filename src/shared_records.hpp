#pragma once
// Request bodies, cloud replies and rows whose JSON or row form several
// areas share. Each is a plain record: its fields are its keys, in order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon {

// --- Request bodies of the local API -------------------------------------

struct ReorderRequest {
    std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(ReorderRequest, (), (ids))

struct FirstCountRequest {
    double counted_cash = 0;
};
BOOST_DESCRIBE_STRUCT(FirstCountRequest, (), (counted_cash))

struct DismissRolloverRequest {
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(DismissRolloverRequest, (), (reason))

struct KeptDayRequest {
    std::string business_date;
};
BOOST_DESCRIBE_STRUCT(KeptDayRequest, (), (business_date))

struct LogoutRequest {
    std::optional<std::string> reason;
    // An empty array is a logout without a reason.
    static constexpr std::array<std::string_view, 1> json_defaulted{"reason"};
};
BOOST_DESCRIBE_STRUCT(LogoutRequest, (), (reason))

struct VoidBillRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidBillRequest, (), (reason))

struct DeferBillRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(DeferBillRequest, (), (reason))

struct SelectOutletRequest {
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(SelectOutletRequest, (), (outlet_id))

struct UpdateOrderStatusRequest {
    std::string status;
};
BOOST_DESCRIBE_STRUCT(UpdateOrderStatusRequest, (), (status))

struct VoidOrderRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidOrderRequest, (), (reason))

struct CancelOrderItemRequest {
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(CancelOrderItemRequest, (), (reason))

struct UpdateOrderItemRequest {
    double quantity = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateOrderItemRequest, (), (quantity))

struct UpdateSettingRequest {
    nlohmann::json value;
};
BOOST_DESCRIBE_STRUCT(UpdateSettingRequest, (), (value))

struct PrintReceiptRequest {
    std::optional<bool> open_drawer;
};
BOOST_DESCRIBE_STRUCT(PrintReceiptRequest, (), (open_drawer))

struct ChangePasswordRequest {
    std::string current_password;
    std::string new_password;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password))

struct LocalSetupRequest {
    std::string business_name;
    std::string owner_name;
    std::string owner_email;
    std::string password;
    std::optional<std::string> bill_number_prefix;
};
BOOST_DESCRIBE_STRUCT(LocalSetupRequest, (), (business_name, owner_name, owner_email, password, bill_number_prefix))

// --- The cloud sign-in reply ----------------------------------------------

struct User {
    std::string id;
    std::string email;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(User, (), (id, email, name))

struct Business {
    std::string id;
    std::string name;
    std::optional<std::string> business_type;
    // The array form may stop before business_type.
    static constexpr std::array<std::string_view, 1> json_defaulted{"business_type"};
};
BOOST_DESCRIBE_STRUCT(Business, (), (id, name, business_type))

struct BusinessSummary {
    std::string id;
    std::string name;
    std::string business_type;
};
BOOST_DESCRIBE_STRUCT(BusinessSummary, (), (id, name, business_type))

struct Organization {
    std::string id;
    std::string tenant_id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(Organization, (), (id, tenant_id, name))

struct Device {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string role;
};
BOOST_DESCRIBE_STRUCT(Device, (), (id, business_id, outlet_id, role))

struct AuthResponse {
    bool success = false;
    std::optional<std::string> token;
    std::optional<std::string> cloud_token;
    std::optional<std::string> tenant_id;
    std::optional<User> user;
    std::optional<Business> business;
    std::optional<std::vector<BusinessSummary>> businesses;
    std::optional<Organization> organization;
    std::optional<Device> device;
    std::string role;
    std::optional<std::vector<std::string>> outlet_ids;
    // The array form may stop before outlet_ids.
    static constexpr std::array<std::string_view, 1> json_defaulted{"outlet_ids"};
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (),
                      (success, token, cloud_token, tenant_id, user, business, businesses, organization, device, role,
                       outlet_ids))

// --- Values stored or exchanged whole -------------------------------------

// The optional argument of the bootstrap command.
struct BootstrapParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_id;
    std::optional<bool> include_stock;
};
BOOST_DESCRIBE_STRUCT(BootstrapParams, (), (outlet_id, business_id, include_stock))

// A manager's confirmation of the device date, stored as JSON.
struct Override {
    std::string device_business_date;
    std::string last_bill_business_date;
    std::string confirmed_by;
    std::string reason;
    std::string confirmed_at;
};
BOOST_DESCRIBE_STRUCT(Override, (),
                      (device_business_date, last_bill_business_date, confirmed_by, reason, confirmed_at))

// A barcode-label preset; its keys are lower camel case.
struct PresetJson {
    std::optional<std::string> id;
    std::optional<std::string> layoutType;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> gap;
    std::optional<double> linerGapMm;
    std::optional<std::int32_t> columns;
    std::optional<std::string> format;
    std::optional<bool> showCodeText;
    std::optional<std::string> businessName;
    std::optional<std::string> customText;
    std::optional<std::vector<nlohmann::json>> lines;
    std::optional<std::vector<nlohmann::json>> leftFlapLines;
    std::optional<std::vector<nlohmann::json>> rightFlapLines;
    std::optional<double> jewelryFlapWidth;
    std::optional<double> jewelryTailWidth;
    std::optional<std::string> jewelryTailPosition;
    std::optional<double> fontSizeBusinessName;
    std::optional<double> fontSizeItemName;
    std::optional<double> fontSizePrice;
    std::optional<double> fontSizeComparePrice;
    std::optional<double> fontSizeBarcodeText;
    std::optional<double> fontSizeCustomText;
    std::optional<double> barcodeHeightPercent;
    std::optional<double> lineSpacingMm;
};
BOOST_DESCRIBE_STRUCT(PresetJson, (),
                      (id, layoutType, width, height, gap, linerGapMm, columns, format, showCodeText, businessName,
                       customText, lines, leftFlapLines, rightFlapLines, jewelryFlapWidth, jewelryTailWidth,
                       jewelryTailPosition, fontSizeBusinessName, fontSizeItemName, fontSizePrice,
                       fontSizeComparePrice, fontSizeBarcodeText, fontSizeCustomText, barcodeHeightPercent,
                       lineSpacingMm))

// --- Rows -----------------------------------------------------------------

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

struct RecipeLine {
    std::string ingredient_id;
    double quantity = 0;
    std::string unit;
    double yield_percentage = 0;
    std::string ingredient_name;
    std::string ingredient_unit;
};
BOOST_DESCRIBE_STRUCT(RecipeLine, (), (ingredient_id, quantity, unit, yield_percentage, ingredient_name, ingredient_unit))

struct ClosingCountItem {
    std::string item_id;
    std::string name;
    std::string unit;
    std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(ClosingCountItem, (), (item_id, name, unit, status))

}  // namespace plivon
