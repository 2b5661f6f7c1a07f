#pragma once
// The tills' counters of an outlet. Only the cloud names them here: the pull
// merges the rows it sends.

#include <expected>

#include "areas/counters/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::counters {

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
std::expected<outbox::Merged, db::DbError> merge_cloud_counter(db::Connection& conn, const CloudCounter& c);

}  // namespace plivon::counters
