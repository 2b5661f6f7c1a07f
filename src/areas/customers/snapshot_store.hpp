#pragma once
// The customer directory's write of a customer from the cloud's outlet
// snapshot, on the bootstrap's open transaction (no outbox row).

#include <expected>

#include "areas/customers/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::customers::snapshot {

// Replaces the row of its id (every column, in place). The snapshot holds
// the business's live customers: `deleted_at` is cleared, so a replaced row
// is live.
std::expected<void, db::DbError> replace_customer(db::Connection& conn, const CloudCustomer& r);

}  // namespace plivon::customers::snapshot
