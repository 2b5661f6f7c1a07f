#pragma once
// The arms of the pull's entity upsert frame: each one merges one row that the
// cloud sent into the local tables, on the pull's open transaction. An arm
// fails with the database layer's text of the error; it never begins, commits
// or rolls back the transaction, and it never records anything in the outbox
// (a pulled row is not pushed back).

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::runtime {
struct AppState;
}

namespace plivon::sync::pull {

// What the row's merge did, or the failure text of the database layer.
using ArmResult = std::expected<outbox::Merged, std::string>;

// What fetching one order from the cloud gave.
struct OrderFetch {
    enum class Kind { found, not_found, failed };
    Kind kind = Kind::failed;
    nlohmann::json order;  // found: the whole reply body
    std::string failure;   // failed: why
};
// Orders fetched before the write transaction began, by id.
using PrefetchedOrders = std::map<std::string, OrderFetch, std::less<>>;

// The catalogue keys: "expense_categories", "suppliers", "categories",
// "items", "item_variants", "item_addons", "item_modifiers", "item_outlets",
// "variant_outlets", "addon_outlets", "item_stock", "item_suppliers".
// nullopt when the key is not one of them.
std::optional<ArmResult> apply_catalogue_row(db::Connection& conn, std::string_view entity_key,
                                             const nlohmann::json& row);
// The keys apply_catalogue_row takes.
std::vector<std::string_view> catalogue_arm_keys();

// What a catalogue row is sure to fail with before its statement runs, from
// the row alone: the checks its arm makes first (a string id, the till's own
// business) and the NOT NULL columns that its arm would bind NULL from the
// row, in the words the statement would fail with (the database layer's
// text of "NOT NULL constraint failed: <table>.<column>"), so such a row need
// not reach the write transaction.
// A row that might fail otherwise, or whose failure would depend on what the
// database holds, is left to its arm: none.
struct RowPrecheck {
    // The NOT NULL columns of each table, in the table's order.
    std::map<std::string, std::vector<std::string>, std::less<>> not_null;
    // The business this till works for.
    std::optional<std::string> business;
};
// The table whose NOT NULL columns the key's precheck needs; none when the
// key's rows are not prechecked.
std::optional<std::string_view> prechecked_table(std::string_view entity_key);
std::optional<std::string> precheck_catalogue_row(std::string_view entity_key, const nlohmann::json& row,
                                                  const RowPrecheck& context);

// "outlets", "settings", "tables", "counters", "outlet_printers",
// "barcode_scanners", "staff_roles", "staff_members", "customers",
// "business_sessions", "petty_cash_transactions". nullopt when the key is not
// one of them.
std::optional<ArmResult> apply_outlet_people_row(db::Connection& conn, std::string_view entity_key,
                                                 const nlohmann::json& row);
// The keys apply_outlet_people_row takes.
std::vector<std::string_view> outlet_people_arm_keys();

// "bills", "orders", "order_items" and "payments".
ArmResult upsert_cloud_bill(db::Connection& conn, const nlohmann::json& row);
ArmResult upsert_cloud_order(db::Connection& conn, const nlohmann::json& row);
// A line whose order is missing locally takes that order from `orders`,
// fetched before the transaction began (see prefetch_missing_orders); it
// never asks the cloud itself.
ArmResult upsert_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const PrefetchedOrders& orders);
ArmResult upsert_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row);

// "inventory_movements": one stock movement and the level it moves.
// `from_snapshot` is true when the stock snapshot applies the row, false for
// the regular pull.
ArmResult apply_stock_movements(db::Connection& conn, const nlohmann::json& row, bool from_snapshot);

}  // namespace plivon::sync::pull
