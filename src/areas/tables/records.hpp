#pragma once
// Venue tables: the reply record (with the floor list's open order) and the
// request bodies of the table routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::tables {

// One table as the routes answer it. The four active-order fields come only
// from the floor list, and only when the table has an open order.
struct TableWithOrder {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string table_number;
    std::int32_t seats = 2;
    std::string status;
    std::int32_t active = 1;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> active_order_id;
    std::optional<double> active_order_total;
    std::optional<std::int64_t> active_minutes;
    std::optional<std::int64_t> guest_count;

    static constexpr std::array<std::string_view, 4> json_omit_if_absent{"active_order_id", "active_order_total",
                                                                         "active_minutes", "guest_count"};
};
BOOST_DESCRIBE_STRUCT(TableWithOrder, (),
                      (id, business_id, outlet_id, table_number, seats, status, active, created_at, updated_at,
                       active_order_id, active_order_total, active_minutes, guest_count))

struct CreateTableRequest {
    std::string table_number;
    std::optional<std::int32_t> seats;
    std::optional<bool> active;
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(CreateTableRequest, (), (table_number, seats, active, outlet_id))

struct UpdateTableRequest {
    std::optional<std::string> table_number;
    std::optional<std::int32_t> seats;
    std::optional<std::string> status;
    std::optional<bool> active;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(UpdateTableRequest, (), (table_number, seats, status, active, outlet_id))

struct TableListParams {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(TableListParams, (), (outlet_id))

// A venue table as the cloud sends it, for the outlet snapshot's replace and
// the pull's newer-wins merge, both taken from one converter
// (sync/cloud_rows).
struct CloudTable {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudTable,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, table_number)
        (std::int64_t, seats, 2)
        (std::string, status, "vacant")
        (bool, active, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "outlet_id", .newer = common::CloudNewer::keep},
        {.field = "status", .read = common::CloudRead::nonempty_text},
    };
};

}  // namespace plivon::tables
