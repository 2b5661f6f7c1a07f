#pragma once
// A till counter as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows).

#include <optional>
#include <string>

#include "areas/common/cloud_record.hpp"

namespace plivon::counters {

struct CloudCounter {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudCounter,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, prefix)
        (std::optional<std::string>, current_device_id)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "outlet_id", .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::counters
