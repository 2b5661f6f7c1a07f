#pragma once
// The printer records of the business and their administration: the
// printer and printer group rows, the guard that keeps a paired terminal to
// its own outlet's printers, and the test print and probes that check a
// printer without an order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/printers/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/rare_cache.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::db {
class Connection;
class DbPool;
}  // namespace plivon::db

namespace plivon::printers {

// The printer of that id in that business, whatever its flags.
std::expected<std::optional<drivers::OutletPrinter>, common::Error> printer_in_business(db::DbPool& pool,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id);

// Whose printer group an id from a request names, on the caller's
// connection; see areas/common/owner.hpp. Like every area's owner helper it
// hands the database's error to the caller's own transaction.
std::expected<common::Owner, db::DbError> printer_group_owner(db::Connection& conn, std::string_view group_id,
                                                              std::string_view business_id);

// --- a till step's printer lookups ------------------------------------------------
//
// On the step's connection, and kept in memory between changes of the
// printer and printer group rows (see db/rare_cache.hpp): a kitchen ticket
// routes every line and reads every printer again, and those rows change
// once in a while.

// The printer group's printer: the outlet's group first, then a group for
// all outlets; none when neither names a printer (or on a failed read).
std::optional<std::string> group_printer_id(const db::RareRead& rare, std::string_view business_id,
                                            std::string_view group_id, std::optional<std::string_view> outlet_id);
// The business's printer of that id if it is active.
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> active_printer(const db::RareRead& rare,
                                                                                 std::string_view business_id,
                                                                                 std::string_view printer_id);
// The first active kitchen printer of the outlet or a shared one; without an
// outlet, of the whole business.
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> kot_printer(
    const db::RareRead& rare, std::string_view business_id, std::optional<std::string_view> outlet_id);
// The business's printer of that id, whatever its flags.
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> printer_by_id(const db::RareRead& rare,
                                                                                std::string_view business_id,
                                                                                std::string_view printer_id);

// --- printers ---------------------------------------------------------------------

inline constexpr std::string_view kPrinterNotFound = "Printer not found";

// A paired terminal sees its own outlet's printers and the shared ones,
// whatever the query asks; an unpaired one the query's outlet (as sent) and
// the shared ones, or every printer of the business.
std::expected<std::vector<drivers::OutletPrinter>, common::Error> list_printers(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                const OutletParams& query);
std::expected<drivers::OutletPrinter, common::Error> get_printer(runtime::AppState& state, const access::Claims& caller,
                                                                 std::string_view id);
std::expected<drivers::OutletPrinter, common::Error> create_printer(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const CreatePrinterRequest& body);
// Replaces the record, except that an absent label or drawer setting keeps
// the stored one. 404 for an id that is no printer of the business.
std::expected<drivers::OutletPrinter, common::Error> update_printer(runtime::AppState& state,
                                                                    const access::Claims& caller, std::string_view id,
                                                                    const CreatePrinterRequest& body);
std::expected<void, common::Error> delete_printer(runtime::AppState& state, const access::Claims& caller,
                                                  std::string_view id);

// On a paired terminal, a shared printer (403 SHARED_PRINTER_EDIT_IN_ADMIN)
// and another outlet's printer (403 OUTLET_NOT_THIS_TERMINAL) are read-only.
// An id that names no printer of the business passes.
std::expected<void, common::Error> ensure_printer_editable(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view id);

// --- printer groups ----------------------------------------------------------------

std::expected<std::vector<PrinterGroup>, common::Error> list_printer_groups(runtime::AppState& state,
                                                                            const access::Claims& caller,
                                                                            const OutletParams& query);
std::expected<PrinterGroup, common::Error> get_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                             std::string_view id);
std::expected<PrinterGroup, common::Error> create_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                                const CreatePrinterGroupRequest& body);
std::expected<PrinterGroup, common::Error> update_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view id,
                                                                const CreatePrinterGroupRequest& body);
std::expected<void, common::Error> delete_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                        std::string_view id);

// --- test print and probes ------------------------------------------------------------

inline constexpr std::string_view kRasterProbeSent =
    "Raster probe sent - read the printed ticket. Each block is labelled; a label followed by blank paper means "
    "that command is unsupported.";
inline constexpr std::string_view kCodePageProbeSent =
    "Code page probe sent - read the printed ticket. Every line sends the same bytes under a different code page; "
    "note the n of any line that reads as Arabic letters. Most lines being noise is the expected result. The "
    "ticket resets the printer to page 0 at the end.";

// The test ticket (one line "Test Ticket", order "TEST") as the printer's
// kitchen ticket.
nlohmann::json test_ticket(const drivers::OutletPrinter& printer, std::string_view timestamp);

// The test ticket sent to the printer, rendered as a kitchen ticket by the
// state's kot_renderer (a test print fails without it).
std::expected<void, common::Error> test_printer(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view id);
std::expected<ProbeReply, common::Error> send_raster_probe(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view id);
std::expected<ProbeReply, common::Error> send_code_page_probe(runtime::AppState& state, const access::Claims& caller,
                                                              std::string_view id);

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
std::expected<outbox::Merged, db::DbError> merge_cloud_printer(db::Connection& conn, const CloudPrinter& p);

}  // namespace plivon::printers
