#pragma once
// The held-order area's reply to a database failure.

#include "areas/common/error.hpp"
#include "db/error.hpp"

namespace plivon::held_orders {

// 500 with the database's own text.
inline common::Error db_error(const db::DbError& e) { return common::Error::database(e); }

}  // namespace plivon::held_orders
