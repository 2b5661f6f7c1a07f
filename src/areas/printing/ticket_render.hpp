#pragma once
// The two ticket renderers. Both are pure: a ticket is read leniently (every
// key has a default and a value of another JSON type counts as missing) and
// always renders to a complete byte stream, from initialise to cut.

#include <nlohmann/json.hpp>

#include "drivers/escpos.hpp"

namespace plivon::printing {

// A kitchen order ticket (`KotTicket`) for one kitchen printer.
drivers::Bytes render_kot_escpos(const nlohmann::json& ticket);

// A customer receipt (`ReceiptTicket`): a tax invoice under the printer's
// receipt layout.
drivers::Bytes render_receipt_escpos(const nlohmann::json& ticket);

}  // namespace plivon::printing
