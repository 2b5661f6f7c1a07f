/*
 * Plain structs with no behaviour, each followed by a BOOST_DESCRIBE_STRUCT line that makes its
 * members visible to generic code. The commands fill them and hand them to the JSON writer; the
 * staff, role and outlet entries also serve as the row types of the list queries in the store. A
 * new member therefore has to be added twice, in the struct and in its describe list, and for a
 * row type in the SELECT as well.
 */
#pragma once
// The JSON forms of the records the desktop commands reply with. Keys come
// in declared order; an absent optional is written as null unless the
// record lists it in json_omit_if_absent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "platform/app_env.hpp"

namespace plivon::commands {

// --- environment, device and start-up data ------------------------------

struct EnvSwitchStatus {
    std::string current;
    std::vector<platform::EnvChoice> choices;
    std::optional<std::string> refusal;
};
// The empty parentheses are the list of base classes. A member missing from the second list still
// compiles, but code that walks the description does not see it.
BOOST_DESCRIBE_STRUCT(EnvSwitchStatus, (), (current, choices, refusal))

struct ServerStatus {
    // The initial values describe a healthy, idle server, so whoever fills this record must set
    // each field that differs.
    bool sqlite_ok = true;
    std::uint16_t server_port = 9388;
    std::int64_t pending_sync_count = 0;
    bool sync_in_progress = false;
};
BOOST_DESCRIBE_STRUCT(ServerStatus, (), (sqlite_ok, server_port, pending_sync_count, sync_in_progress))

struct BatteryStatus {
    bool has_battery = false;
    // A record left untouched reads as no battery at level 100, so a machine without one does not
    // look like one running low.
    std::uint8_t level = 100;
    bool is_charging = false;
};
BOOST_DESCRIBE_STRUCT(BatteryStatus, (), (has_battery, level, is_charging))

struct BusinessDataClearResult {
    // Null when there is no export path, which a reader can tell apart from an export that wrote
    // zero records.
    std::optional<std::string> exported_to;
    std::uint64_t exported_count = 0;
};
BOOST_DESCRIBE_STRUCT(BusinessDataClearResult, (), (exported_to, exported_count))

struct StaffListEntry {
    // The members stand in the same order as the columns in the SELECT of list_staff; keep the two
    // in step.
    std::string id;
    std::string business_id;
    std::string name;
    std::string staff_code;
    std::optional<std::string> role_id;  // null for a staff row without a role
    // An integer as in the database row, not a bool, so a reader should expect 1 and not true.
    std::int32_t is_active = 1;
    // Null marks a staff row tied to no single outlet; list_staff returns such rows for whichever
    // outlet is asked for.
    std::optional<std::string> outlet_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(StaffListEntry, (),
                      (id, business_id, name, staff_code, role_id, is_active, outlet_id, created_at, updated_at))

struct RoleListEntry {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::optional<std::string> permissions;  // the stored JSON text, not parsed
};
// Since permissions is a string member, the receiver gets JSON text inside a JSON string and has
// to parse it a second time.
BOOST_DESCRIBE_STRUCT(RoleListEntry, (), (id, business_id, name, slug, permissions))

struct OutletListEntry {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(OutletListEntry, (), (id, name))

// --- sync, bootstrap and bill pull --------------------------------------

struct SwitchDrainStatus {
    std::int64_t pending = 0;
    std::int64_t stuck = 0;
    bool switch_pending = false;
    // The optional texts from here on are written as null when unset, so a reader can count on the
    // keys being there.
    std::optional<std::string> blocked_reason;
    std::optional<std::string> business_id;
    std::optional<std::string> business_name;
    std::optional<std::string> outlet_id;
    std::optional<std::string> outlet_name;
    bool sync_in_progress = false;
    std::optional<std::string> last_error;
    std::optional<std::string> next_retry_at;
    bool escape_offered = false;
};
BOOST_DESCRIBE_STRUCT(SwitchDrainStatus, (),
                      (pending, stuck, switch_pending, blocked_reason, business_id, business_name, outlet_id,
                       outlet_name, sync_in_progress, last_error, next_retry_at, escape_offered))

struct SyncProgress {
    std::string status;  // "syncing", "success", "error", "idle"
    std::string message;
    // Null means that no figure was given, which differs from 0, a figure of nothing moved. In the
    // same way, null errors differ from an empty list.
    std::optional<std::int64_t> pushed;
    std::optional<std::int64_t> pulled;
    std::optional<std::vector<std::string>> errors;
};
BOOST_DESCRIBE_STRUCT(SyncProgress, (), (status, message, pushed, pulled, errors))

struct PulledBillRow {
    std::string bill_id;
    std::string bill_number;
    std::string status;
    double total_amount = 0;  // a non-finite total is written as null
    std::string business_date;
    std::uint64_t orders_count = 0;
    std::uint64_t order_items_count = 0;
    std::uint64_t payments_count = 0;
};
BOOST_DESCRIBE_STRUCT(PulledBillRow, (),
                      (bill_id, bill_number, status, total_amount, business_date, orders_count, order_items_count,
                       payments_count))

// --- payment, printer discovery and device log --------------------------

struct PaymentResult {
    // Starts as false, so a result that is returned half filled reads as a payment that did not
    // succeed.
    bool success = false;
    std::optional<std::string> reference_no;
    std::string message;
    std::optional<std::string> raw_response;
    std::optional<std::string> card_brand;
    // Text and not a number, so leading zeros survive: "0042" would otherwise turn into 42.
    std::optional<std::string> last_4;
};
BOOST_DESCRIBE_STRUCT(PaymentResult, (), (success, reference_no, message, raw_response, card_brand, last_4))

struct DeviceLogEntry {
    std::string ts;
    std::string level;
    std::string message;
    std::optional<std::string> app_version;  // left out when the version is unknown
    std::int64_t count = 1;
    // Static, so it belongs to the type and takes no part in the described members. Each name must
    // match a member's spelling exactly, and the array size has to grow with the list.
    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"app_version"};
};
BOOST_DESCRIBE_STRUCT(DeviceLogEntry, (), (ts, level, message, app_version, count))

struct DeviceLogUpload {
    // The wrapper makes the root of the JSON an object; without entries it is {"entries":[]}.
    std::vector<DeviceLogEntry> entries;
};
BOOST_DESCRIBE_STRUCT(DeviceLogUpload, (), (entries))

}  // namespace plivon::commands
