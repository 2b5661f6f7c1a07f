#pragma once
// A till counter as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows).

#include <optional>
#include <string>

namespace plivon::counters {

struct CloudCounter {
    std::optional<std::string> id;
    std::optional<std::string> business_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> name;
    std::optional<std::string> prefix;
    std::optional<std::string> current_device_id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

}  // namespace plivon::counters
