#pragma once
// Stock records: the level and ledger rows as the routes return them, and
// the request and reply bodies of the inventory routes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::inventory {

// One current quantity per business, outlet and item.
struct InventoryLevel {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string item_id;
    double current_quantity = 0;
    std::string unit;
    std::optional<double> min_quantity;  // the reorder level
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(InventoryLevel, (),
                      (id, business_id, outlet_id, item_id, current_quantity, unit, min_quantity, updated_at))

// One row of the stock ledger.
struct InventoryTransaction {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
    std::string item_name;
    std::string transaction_type;
    std::optional<std::string> reference_id;
    std::optional<std::string> reference_type;
    double quantity_change = 0;
    double quantity_before = 0;
    double quantity_after = 0;
    std::string unit;
    std::optional<double> unit_cost;
    std::optional<std::string> notes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(InventoryTransaction, (),
                      (id, business_id, outlet_id, item_id, item_name, transaction_type, reference_id, reference_type,
                       quantity_change, quantity_before, quantity_after, unit, unit_cost, notes, created_at))

// --- levels ---------------------------------------------------------------

struct InventoryLevelQuery {
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
};
BOOST_DESCRIBE_STRUCT(InventoryLevelQuery, (), (outlet_id, item_id))

// `min_quantity` has three states (absent, null, a number); the body reader
// folds null into absent, so the route tells them apart from the raw body.
struct UpdateInventoryLevelRequest {
    std::optional<std::string> outlet_id;
    std::string item_id;
    double current_quantity = 0;
    std::optional<double> min_quantity;
};
BOOST_DESCRIBE_STRUCT(UpdateInventoryLevelRequest, (), (outlet_id, item_id, current_quantity, min_quantity))

struct SetMinQuantityRequest {
    std::optional<std::string> outlet_id;
    std::optional<double> min_quantity;
};
BOOST_DESCRIBE_STRUCT(SetMinQuantityRequest, (), (outlet_id, min_quantity))

// --- adjustments ------------------------------------------------------------

struct AdjustInventoryRequest {
    std::optional<std::string> outlet_id;
    std::string item_id;
    double new_quantity = 0;
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(AdjustInventoryRequest, (), (outlet_id, item_id, new_quantity, reason))

struct BulkAdjustItem {
    std::string item_id;
    double new_quantity = 0;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(BulkAdjustItem, (), (item_id, new_quantity, unit))

struct BulkAdjustInventoryRequest {
    std::optional<std::string> outlet_id;
    std::optional<std::string> reason;
    std::optional<std::string> notes;
    std::vector<BulkAdjustItem> updates;
};
BOOST_DESCRIBE_STRUCT(BulkAdjustInventoryRequest, (), (outlet_id, reason, notes, updates))

struct BulkAdjustResult {
    std::string message;
    std::int64_t updated_count = 0;
};
BOOST_DESCRIBE_STRUCT(BulkAdjustResult, (), (message, updated_count))

// --- ledger -------------------------------------------------------------------

struct InventoryTransactionListParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
    std::optional<std::string> transaction_type;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};
BOOST_DESCRIBE_STRUCT(InventoryTransactionListParams, (),
                      (outlet_id, item_id, transaction_type, start_date, end_date, page, limit, offset))

struct InventoryTransactionPage {
    std::vector<InventoryTransaction> data;
    std::int64_t limit = 0;
    std::int64_t page = 0;
    std::int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(InventoryTransactionPage, (), (data, limit, page, total))

struct CreateInventoryTransactionRequest {
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
    std::string item_name;
    std::string transaction_type;
    std::optional<std::string> reference_id;
    std::optional<std::string> reference_type;
    double quantity_change = 0;
    std::string unit;
    std::optional<double> unit_cost;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(CreateInventoryTransactionRequest, (),
                      (outlet_id, item_id, item_name, transaction_type, reference_id, reference_type, quantity_change,
                       unit, unit_cost, notes))

// --- day close ------------------------------------------------------------------

// An order line of a daily item on a bill still unpaid at a day's close.
struct BillLineRow {
    std::string line_id;
    std::string bill_number;
    std::string item_id;
    std::string item_name;
    std::string unit;
    double quantity = 0;
};
BOOST_DESCRIBE_STRUCT(BillLineRow, (), (line_id, bill_number, item_id, item_name, unit, quantity))

// A daily item with its level now and at a day's end.
struct DayEndStockLine {
    std::string item_id;
    std::string item_name;
    std::string unit;
    double level = 0;
    double at_day_end = 0;
};
BOOST_DESCRIBE_STRUCT(DayEndStockLine, (), (item_id, item_name, unit, level, at_day_end))

// An item whose stock an end of day set to zero.
struct ZeroedStockItem {
    std::string item_id;
    std::string item_name;
    double quantity_zeroed = 0;
    std::string unit;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(ZeroedStockItem, (), (item_id, item_name, quantity_zeroed, unit, outlet_id))

struct EodWriteOffRequest {
    std::optional<std::string> notes;
    std::optional<std::string> outlet_id;
    bool all_outlets = false;

    static constexpr std::array<std::string_view, 1> json_defaulted{"all_outlets"};
};
BOOST_DESCRIBE_STRUCT(EodWriteOffRequest, (), (notes, outlet_id, all_outlets))

// The write-off route's reply; the route writes it with every key sorted.
struct EodWriteOffResult {
    std::int64_t count = 0;
    std::vector<ZeroedStockItem> reset_to_zero;
    std::vector<ZeroedStockItem> zeroed;
};
BOOST_DESCRIBE_STRUCT(EodWriteOffResult, (), (count, reset_to_zero, zeroed))

// --- closing count -----------------------------------------------------------------

enum class ClosingCountMode { off, skippable, required };
std::string_view closing_count_mode_name(ClosingCountMode mode);

struct ShiftParams {
    std::string shift_id;
};
BOOST_DESCRIBE_STRUCT(ShiftParams, (), (shift_id))

struct ClosingCountItem {
    std::string item_id;
    std::string name;
    std::string unit;
    std::optional<std::string> status;  // "counted", "skipped" or none yet
};
BOOST_DESCRIBE_STRUCT(ClosingCountItem, (), (item_id, name, unit, status))

struct ClosingCountSheet {
    std::string mode;
    bool count_at_shift_change = false;
    std::vector<ClosingCountItem> items;
};
BOOST_DESCRIBE_STRUCT(ClosingCountSheet, (), (mode, count_at_shift_change, items))

struct CountLine {
    std::string item_id;
    std::optional<double> counted;
    std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(CountLine, (), (item_id, counted, note))

struct SubmitClosingCount {
    std::string shift_id;
    std::vector<CountLine> counts;
};
BOOST_DESCRIBE_STRUCT(SubmitClosingCount, (), (shift_id, counts))

// --- stale day and kept day ---------------------------------------------------------

struct StaleDayCountLine {
    std::string item_id;
    double counted = 0;
};
BOOST_DESCRIBE_STRUCT(StaleDayCountLine, (), (item_id, counted))

struct StaleDayCountRequest {
    std::string business_date;
    std::vector<StaleDayCountLine> lines;
};
BOOST_DESCRIBE_STRUCT(StaleDayCountRequest, (), (business_date, lines))

struct StaleDayCountResult {
    std::string business_date;
    std::vector<DayEndStockLine> items;
};
BOOST_DESCRIBE_STRUCT(StaleDayCountResult, (), (business_date, items))

struct KeptDayRequest {
    std::string business_date;
};
BOOST_DESCRIBE_STRUCT(KeptDayRequest, (), (business_date))

struct LeftoverLine {
    std::string item_id;
    std::string item_name;
    std::string unit;
    double left = 0;
};
BOOST_DESCRIBE_STRUCT(LeftoverLine, (), (item_id, item_name, unit, left))

struct StaleDay {
    std::string business_date;
    std::string closed_at;
    std::vector<LeftoverLine> items;
    double total = 0;
};
BOOST_DESCRIBE_STRUCT(StaleDay, (), (business_date, closed_at, items, total))

struct KeptDayResult {
    std::string business_date;
    std::vector<LeftoverLine> written_off;
};
BOOST_DESCRIBE_STRUCT(KeptDayResult, (), (business_date, written_off))

// A stock level as the cloud states it, in the outlet snapshot (which
// replaces the stored level with it) and in the stock snapshot (which puts
// its quantity, unit, reorder level and time on the stored level, or inserts
// one under a new id); both take it from one converter (sync/cloud_rows).
// The outlet snapshot fills the id, the business, the outlet, the reorder
// level and the time; the stock snapshot's levels are one outlet's, and the
// apply names their business, outlet and time.
struct CloudLevel {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudLevel,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, item_id)
        (double, current_quantity, 0)
        (std::string, unit, "pcs")
        (std::optional<double>, min_quantity)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // Of the snapshot's run, or named by the stock snapshot's apply.
        {.field = "business_id", .read = common::CloudRead::none},
        {.field = "outlet_id", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
        // The stock snapshot puts a level on the stored one of its item.
        {.field = "item_id", .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::inventory
