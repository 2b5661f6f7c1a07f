#pragma once
// Bulk import of a menu (categories, items, variants, add-ons) and venue
// tables into the caller's business, in one transaction with an outbox row
// per written row. Rows that cannot be written are reported one text each;
// a failed lookup or outbox write of a category or item rolls back the whole
// import.
//
// One import holds at most kMaxImportRows rows, all lists together; a larger
// one is refused whole (400, with the cap and the count in the reply) before
// anything is written, so a menu never lands half imported.

#include <cstddef>
#include <expected>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/menu_import/records.hpp"
#include "runtime/app_state.hpp"

namespace plivon::menu_import {

inline constexpr std::size_t kMaxImportRows = 20'000;

std::expected<ImportResult, common::Error> import_data(runtime::AppState& state, const access::Claims& caller,
                                                       const ImportRequest& request);

}  // namespace plivon::menu_import
