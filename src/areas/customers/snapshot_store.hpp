#pragma once
// The customer directory's write of a customer from the cloud's outlet
// snapshot, on the bootstrap's open transaction (no outbox row).

#include <expected>

#include "areas/customers/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::customers::snapshot {

// Replaces the row that collides with it (on its id or a unique key). The
// snapshot holds the business's live customers: `deleted_at` is not written,
// so a replaced row is live.
std::expected<void, db::DbError> replace_customer(db::Connection& conn, const CloudCustomer& r);

}  // namespace plivon::customers::snapshot
