#pragma once
// The tills' counters of an outlet. Only the cloud names them here: the pull
// merges the rows it sends.

#include <cstdint>
#include <expected>
#include <span>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::counters {

// Rows pulled from the cloud, merged on the caller's transaction. Nothing is
// recorded in the outbox: a pulled row is never pushed back.
// A till counter pulled from the cloud, in the statement's column order.
std::expected<outbox::Merged, db::DbError> merge_pulled_counter(db::Connection& conn,
                                                                std::span<const db::SqlValue> values);

}  // namespace plivon::counters
