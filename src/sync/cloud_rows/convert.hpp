#pragma once
// One converter per row shape the cloud sends, used by the outlet snapshot
// (the bootstrap, which replaces the stored row) and by the pull (which
// merges the row when it is newer). Each starts from the reading its
// record's description makes (columns.hpp: every column under its key, by
// the rules of reader.hpp, as the pull takes it), so both paths store the
// same values; where they differ, the converter says so beside the column:
//  - the snapshot writes the rows of its run's business (and of its outlet,
//    where a row names none), never refuses a row for its shape (a row
//    without a name gets a stand-in), and stores a time it did not get as
//    the epoch, so that any later pulled row wins;
//  - the pull writes a row under the business and outlet it names, and
//    leaves what the row lacked empty where no default is said: the pull
//    refuses a row without its text id, and the database a row without a
//    NOT NULL value;
//  - a few columns are read from other keys, or defaulted or bounded
//    otherwise, by one of the two; each says so where it is read.
// The owning area's merge_cloud_x writes the record (a `Cloud*` record of the
// area, which its service.hpp exports); the problem, when there is one, is
// the first text out of bounds (the pull refuses such a row). The rows only
// the pull brings have converters without a target (pulled.cpp), or are read
// by their description alone (`described`).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/bills/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/counters/service.hpp"
#include "areas/customers/service.hpp"
#include "areas/inventory/service.hpp"
#include "areas/orders/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/printers/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/scanners/service.hpp"
#include "areas/staff/service.hpp"
#include "areas/suppliers/service.hpp"
#include "areas/tables/service.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {

// Where a converted row goes.
struct Target {
    // The snapshot of this business and outlet; none: the pull.
    struct Snapshot {
        std::string business_id;
        std::string outlet_id;
    };
    std::optional<Snapshot> snapshot;

    static Target pull() { return {}; }
    static Target outlet_snapshot(std::string business_id, std::string outlet_id) {
        return {Snapshot{std::move(business_id), std::move(outlet_id)}};
    }
};

template <class Record>
struct Converted {
    Record row;
    std::optional<std::string> problem;
};

// A row of an entity only the pull brings and with no rule of its own, read
// as its record's description says (columns.hpp).
template <class Record>
Converted<Record> described(const nlohmann::json& row) {
    Reader r(row);
    auto record = read_columns<Record>(r);
    return {std::move(record), r.problem()};
}

Converted<catalogue::CloudCategory> category(const nlohmann::json& row, const Target& to);
Converted<catalogue::CloudItem> item(const nlohmann::json& row, const Target& to);
Converted<catalogue::CloudVariant> variant(const nlohmann::json& row, const Target& to);
Converted<catalogue::CloudAddon> addon(const nlohmann::json& row, const Target& to);
// An override under `parent_key` ("item_id", "variant_id" or "addon_id").
Converted<catalogue::CloudOverride> outlet_override(const nlohmann::json& row, std::string_view parent_key,
                                                    const Target& to);
Converted<catalogue::CloudModifier> modifier(const nlohmann::json& row, const Target& to);
Converted<customers::CloudCustomer> customer(const nlohmann::json& row, const Target& to);
Converted<tables::CloudTable> venue_table(const nlohmann::json& row, const Target& to);
Converted<staff::CloudStaffMember> staff_member(const nlohmann::json& row, const Target& to);
Converted<outlets::CloudOutlet> outlet(const nlohmann::json& row, const Target& to);
Converted<roles::CloudRole> role(const nlohmann::json& row, const Target& to);
Converted<outlets::CloudSetting> setting(const nlohmann::json& row, const Target& to);
// A stock level of the outlet snapshot, or (the pull) of the stock snapshot,
// whose apply names the level's business, outlet and time itself.
Converted<inventory::CloudLevel> stock_level(const nlohmann::json& row, const Target& to);

// The rows only the pull brings (pulled.cpp): each row as the pull reads it.
Converted<bills::CloudBill> bill(const nlohmann::json& row);
Converted<orders::CloudOrder> order(const nlohmann::json& row);
Converted<orders::CloudOrderItem> order_item(const nlohmann::json& row);
// An add-on of a line the bill pull brings, under the business and line it
// is written for.
Converted<orders::CloudOrderItemAddon> order_item_addon(const nlohmann::json& row, std::string_view business_id,
                                                        std::string_view order_item_id);
Converted<bills::CloudPayment> payment(const nlohmann::json& row);
Converted<business_day::CloudBusinessSession> business_session(const nlohmann::json& row);
// The decision's business is the row's; the pull then names the business the
// voucher must belong to in its place.
Converted<petty_cash::CloudVoucherDecision> voucher_decision(const nlohmann::json& row);
Converted<availability::CloudItemStock> item_stock(const nlohmann::json& row);

}  // namespace plivon::sync::cloud_rows
