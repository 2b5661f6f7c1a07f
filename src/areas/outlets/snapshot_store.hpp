#pragma once
// The outlet area's writes of the cloud's outlet snapshot: the business row,
// the outlets and the business settings, each on the bootstrap's open
// transaction. The snapshot is the cloud's, so nothing here records an
// outbox row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "areas/outlets/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::outlets::snapshot {

using Result = std::expected<void, db::DbError>;

// The business row when it is missing, under an organisation that exists.
Result seed_business(db::Connection& conn, std::string_view business_id, std::string_view organization_id);
// The business row when it is missing, named "Business", a restaurant.
Result insert_business_if_absent(db::Connection& conn, std::string_view business_id, std::string_view organization_id);

// A NULL leaves the stored column as it is.
struct BusinessUpdate {
    std::string id;
    std::optional<std::string> name, business_type, gstin, state_code, address, organization_id;
    std::string updated_at;
};
Result update_business(db::Connection& conn, const BusinessUpdate& b);

// Inserts the outlet, or overwrites the stored one in place whatever either
// updated_at says. The columns from `country_code` on are not written: a new
// row takes their defaults, a stored one keeps its own.
Result upsert_outlet(db::Connection& conn, const CloudOutlet& o);

// Replaces the business's setting of the same key.
Result replace_setting(db::Connection& conn, const CloudSetting& s);

}  // namespace plivon::outlets::snapshot
