#pragma once
// Outlet, business and settings administration: the rows as stored, the
// replies and the request bodies.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::outlets {

// The fields of an outlet in their order; `JSON` is what the two JSON
// columns (`operating_hours`, `settings`) read as.
#define PLIVON_OUTLET_FIELDS(JSON)                      \
    std::string id;                                     \
    std::string business_id;                            \
    std::string name;                                   \
    std::optional<std::string> address;                 \
    std::optional<std::string> city;                    \
    std::optional<std::string> state;                   \
    std::optional<std::string> pincode;                 \
    std::optional<std::string> phone;                   \
    std::optional<std::string> gstin;                   \
    std::optional<std::string> fssai_no;                \
    std::optional<std::string> bill_number_prefix;      \
    std::optional<std::string> credit_note_prefix;      \
    JSON operating_hours;                               \
    std::string eod_mode;                               \
    bool active = true;                                 \
    std::optional<std::string> takeaway_whatsapp_phone; \
    bool takeaway_public = false;                       \
    std::optional<std::string> slug;                    \
    std::optional<std::string> currency;                \
    std::optional<std::string> timezone;                \
    std::optional<std::string> date_format;             \
    std::optional<std::string> time_format;             \
    bool hide_kot = false;                              \
    bool disable_gst = false;                           \
    std::string pos_layout;                             \
    bool enable_barcode_scanner = false;                \
    JSON settings;                                      \
    std::string bill_year_mode;                         \
    std::string created_at;                             \
    std::string updated_at;
#define PLIVON_OUTLET_NAMES                                                                                      \
    id, business_id, name, address, city, state, pincode, phone, gstin, fssai_no, bill_number_prefix,            \
        credit_note_prefix, operating_hours, eod_mode, active, takeaway_whatsapp_phone, takeaway_public, slug,   \
        currency, timezone, date_format, time_format, hide_kot, disable_gst, pos_layout, enable_barcode_scanner, \
        settings, bill_year_mode, created_at, updated_at

// An outlets row as the statements select it (NULL-able flags and texts
// with a default read through COALESCE).
struct OutletRow {
    PLIVON_OUTLET_FIELDS(std::string)
};
BOOST_DESCRIBE_STRUCT(OutletRow, (), (PLIVON_OUTLET_NAMES))

// The reply: the row with its two JSON columns as JSON (an object when the
// stored text is not one).
struct Outlet {
    PLIVON_OUTLET_FIELDS(nlohmann::json)
};
BOOST_DESCRIBE_STRUCT(Outlet, (), (PLIVON_OUTLET_NAMES))

// The body of POST /outlets: 21 fields in this order. Keys of no field are
// skipped with their values (match_create_outlet_field).
struct CreateOutletRequest {
    std::string name;
    std::optional<std::string> address;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> pincode;
    std::optional<std::string> phone;
    std::optional<std::string> bill_number_prefix;
    std::optional<nlohmann::json> operating_hours;
    std::optional<std::string> takeaway_whatsapp_phone;
    std::optional<bool> takeaway_public;
    std::optional<std::string> slug;
    std::optional<std::string> currency;
    std::optional<std::string> timezone;
    std::optional<std::string> date_format;
    std::optional<std::string> time_format;
    std::optional<std::string> fssai_no;
    std::optional<bool> hide_kot;
    std::optional<bool> disable_gst;
    std::optional<std::string> pos_layout;
    std::optional<bool> enable_barcode_scanner;
    std::optional<nlohmann::json> settings;
};
BOOST_DESCRIBE_STRUCT(CreateOutletRequest, (),
                      (name, address, city, state, pincode, phone, bill_number_prefix, operating_hours,
                       takeaway_whatsapp_phone, takeaway_public, slug, currency, timezone, date_format, time_format,
                       fssai_no, hide_kot, disable_gst, pos_layout, enable_barcode_scanner, settings))

struct Business {
    std::string id;
    std::string organization_id;
    std::string name;
    std::string business_type;
    std::optional<std::string> gstin;
    std::optional<std::string> address;
    std::optional<std::string> state_code;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Business, (),
                      (id, organization_id, name, business_type, gstin, address, state_code, created_at, updated_at))

// Absent and null leave a column as it is.
struct UpdateBusinessRequest {
    std::optional<std::string> name;
    std::optional<std::string> business_type;
    std::optional<std::string> gstin;
    std::optional<std::string> address;
    std::optional<std::string> state_code;
};
BOOST_DESCRIBE_STRUCT(UpdateBusinessRequest, (), (name, business_type, gstin, address, state_code))

struct SettingRow {
    std::string id;
    std::string key;
    std::optional<std::string> value;
};
BOOST_DESCRIBE_STRUCT(SettingRow, (), (id, key, value))

// One setting: its value as JSON (a stored text that is not JSON is a string).
struct Setting {
    std::string key;
    nlohmann::json value;
};
BOOST_DESCRIBE_STRUCT(Setting, (), (key, value))

struct UpdateSettingRequest {
    nlohmann::json value;
};
BOOST_DESCRIBE_STRUCT(UpdateSettingRequest, (), (value))

// An outlet as the cloud lists it to a signed-in owner, kept here when this
// server lacks it.
struct MirroredOutlet {
    std::optional<std::string> id;
    std::string business_id;
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<std::string> phone;
    std::string bill_number_prefix;
    std::string pos_layout;
    std::string created_at;
    std::string updated_at;
};

// This device's counter (device-local settings).
struct LocalCounter {
    std::optional<std::string> local_counter_id;
    std::optional<std::string> local_counter_prefix;
};
BOOST_DESCRIBE_STRUCT(LocalCounter, (), (local_counter_id, local_counter_prefix))

// Server facts a signed-in till may read.
struct ServerSettings {
    std::uint16_t port = 9388;
    std::optional<std::string> selected_outlet_id;
    std::optional<std::string> local_counter_id;
    std::optional<std::string> local_counter_prefix;
    bool paired = false;
};
BOOST_DESCRIBE_STRUCT(ServerSettings, (), (port, selected_outlet_id, local_counter_id, local_counter_prefix, paired))

// An outlet as the cloud sends it. The outlet snapshot writes it over the
// stored row and the pull merges it when it is newer; both take it from one
// converter (sync/cloud_rows). The snapshot fills the id, the business and
// the times, and leaves the tax columns from `country_code` on to the row
// (a new row takes their defaults); the pull leaves what the row lacked
// empty (the name too), for its checks and the database's.
struct CloudOutlet {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudOutlet,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, address)
        (std::optional<std::string>, city)
        (std::optional<std::string>, state)
        (std::optional<std::string>, pincode)
        (std::optional<std::string>, phone)
        (std::optional<std::string>, bill_number_prefix)
        (std::optional<std::string>, fssai_no)
        (std::optional<std::string>, takeaway_whatsapp_phone)
        (bool, takeaway_public, false)
        (std::optional<std::string>, slug)
        (std::optional<std::string>, currency)
        (std::optional<std::string>, timezone)
        (std::optional<std::string>, date_format)
        (std::optional<std::string>, time_format)
        (bool, hide_kot, false)
        (bool, disable_gst, false)
        (std::string, pos_layout, "touch")
        (bool, enable_barcode_scanner, false)
        (std::string, settings, "{}")
        (std::string, operating_hours, "{}")
        (std::string, eod_mode, "single")
        (std::string, eod_close_mode, "soft")
        (std::optional<std::string>, gstin)
        (bool, active, true)
        (std::string, country_code, "IN")
        (std::string, tax_regime, "india_gst")
        (std::optional<std::string>, tax_number)
        (std::string, bill_year_mode, "india_fy")
        (bool, has_secondary_tax, false)
        (std::optional<std::string>, secondary_tax_label)
        (double, secondary_tax_rate, 0.0)
        (bool, compounding, false)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // A flag is a JSON boolean, or an integer (true unless 0).
        {.field = "takeaway_public", .read = common::CloudRead::lenient_flag},
        {.field = "hide_kot", .read = common::CloudRead::lenient_flag},
        {.field = "disable_gst", .also = "disableGst", .read = common::CloudRead::lenient_flag},
        {.field = "enable_barcode_scanner", .also = "enableBarcodeScanner", .read = common::CloudRead::lenient_flag},
        {.field = "active", .read = common::CloudRead::lenient_flag},
        // Any value but null as its JSON text, a string as it stands.
        {.field = "settings", .read = common::CloudRead::json_text},
        {.field = "operating_hours", .read = common::CloudRead::json_text},
        // The tax columns are the pull's only: the snapshot leaves them to
        // the stored row (a new row takes the table's defaults).
        {.field = "country_code", .replace = common::CloudReplace::omit},
        {.field = "tax_regime", .replace = common::CloudReplace::omit},
        {.field = "tax_number", .replace = common::CloudReplace::omit},
        {.field = "bill_year_mode", .replace = common::CloudReplace::omit},
        {.field = "has_secondary_tax", .replace = common::CloudReplace::omit},
        {.field = "secondary_tax_label", .replace = common::CloudReplace::omit},
        {.field = "secondary_tax_rate", .replace = common::CloudReplace::omit},
        {.field = "compounding", .replace = common::CloudReplace::omit},
    };
};

// A business setting as the cloud sends it, from the same converter for the
// outlet snapshot and the pull. The snapshot fills the business and writes
// the row under a new id, stamped with the time of its run; the pull takes
// the row's id, business and times.
struct CloudSetting {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudSetting,
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, key)
        (std::string, value, "null")
        (std::optional<std::string>, id)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // The value as JSON text (a string as it stands).
        {.field = "value", .read = common::CloudRead::json_text},
    };
};

}  // namespace plivon::outlets
