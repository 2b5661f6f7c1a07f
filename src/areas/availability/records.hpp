#pragma once
// Request and reply bodies of the availability routes: the manual
// "finished" flag, the menu's availability and who holds an item's stock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::availability {

// PUT /items/:id/availability and /items/stock/:id.
struct SetAvailabilityRequest {
    bool in_stock = true;
    std::optional<std::string> outlet_id;  // absent, null or "": none
};
BOOST_DESCRIBE_STRUCT(SetAvailabilityRequest, (), (in_stock, outlet_id))

struct SetAvailabilityReply {
    std::string date;
    bool in_stock = true;
    std::string item_id;
};
BOOST_DESCRIBE_STRUCT(SetAvailabilityReply, (), (date, in_stock, item_id))

// One item's availability as the tills see it: "held" only when not 0,
// "available" and "reason" only when there is one.
struct ItemAvailabilityReply {
    std::string item_id;
    bool in_stock = true;
    bool marked_manually = false;
    std::optional<double> quantity;
    std::optional<double> held;
    std::optional<double> available;
    std::optional<std::string> reason;

    static constexpr std::array<std::string_view, 3> json_omit_if_absent{"held", "available", "reason"};
};
BOOST_DESCRIBE_STRUCT(ItemAvailabilityReply, (),
                      (item_id, in_stock, marked_manually, quantity, held, available, reason))

// One holder of an item's stock: an order not billed yet, a bill, or a live
// held order (only held orders carry the last three keys).
struct StockHolder {
    std::string kind;
    std::string id;
    double quantity = 0.0;
    std::optional<std::string> bill_number;
    std::optional<std::string> table_number;
    std::optional<std::string> held_by_name;
    std::optional<bool> mine;
    std::optional<std::int64_t> seconds_left;
    std::optional<bool> can_release;

    static constexpr std::array<std::string_view, 6> json_omit_if_absent{"bill_number", "table_number", "held_by_name",
                                                                         "mine",        "seconds_left", "can_release"};
};
BOOST_DESCRIBE_STRUCT(StockHolder, (),
                      (kind, id, quantity, bill_number, table_number, held_by_name, mine, seconds_left, can_release))

struct HeldStockItem {
    std::string item_id;
    std::optional<std::string> name;
    std::optional<double> quantity;
    double held = 0.0;
    std::optional<double> available;
    std::vector<StockHolder> holders;
};
BOOST_DESCRIBE_STRUCT(HeldStockItem, (), (item_id, name, quantity, held, available, holders))

// An availability row as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows): the every-outlet row when `outlet_id` is
// none, else the outlet's.
struct CloudItemStock {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudItemStock,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, item_id)
        (std::optional<std::string>, date)
        (bool, in_stock, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // An empty outlet is the every-outlet row.
        {.field = "outlet_id", .read = common::CloudRead::nonempty_text, .newer = common::CloudNewer::keep},
        {.field = "item_id", .newer = common::CloudNewer::keep},
        // The day of the row's date (the part before its time).
        {.field = "date", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::availability
