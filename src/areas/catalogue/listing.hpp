#pragma once
// Pieces of the menu list shared by the plain listing and its cache, so that
// both put the same values into an item.

#include <vector>

#include "areas/availability/service.hpp"
#include "areas/catalogue/records.hpp"
#include "db/connection.hpp"

namespace plivon::catalogue {

// Fills the variants and add-ons of the items (both always present).
void attach_options(db::Connection& conn, std::vector<Item>& items);

// Sets the item's stock fields from its availability.
void apply_stock(Item& item, const availability::ItemAvailability& a);

}  // namespace plivon::catalogue
