#pragma once
// Kitchen and receipt printing: KOT routing and the print of unsent lines,
// the batch reprint, the update job after cancelled or reduced lines, order
// and bill receipts, the cash drawer and printer discovery.
//
// Every print reads what it needs with plain statements on pooled
// connections, builds one ticket per printer, renders it and sends it; the
// next ticket goes out when the previous send has finished.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/printing/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::printing {

// --- KOT ------------------------------------------------------------------

// The reply of the KOT print routes (keys in ascending order).
struct KotPrintSummary {
    std::int64_t batch_number = 0;
    std::vector<std::string> errors;
    std::uint64_t printed_count = 0;
    bool success = true;
    std::vector<std::string> unprinted_items;
};
BOOST_DESCRIBE_STRUCT(KotPrintSummary, (), (batch_number, errors, printed_count, success, unprinted_items))

// One order line on its way to a kitchen printer.
struct KotLine {
    std::string id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    std::optional<double> unit_price;  // only when above 0
    std::optional<std::string> printer_group;
    std::optional<std::string> notes;
    std::int64_t batch_number = 0;
    std::vector<std::string> addons;
    bool cancelled = false;
    std::optional<double> original_quantity;
};

// The kitchen printer of a line: its category's group printer (group of the
// outlet or of all outlets, printer active), else a kitchen printer of the
// outlet or a shared one; without an outlet, any kitchen printer of the
// business. Never fails: errors end as "no printer".
std::optional<drivers::OutletPrinter> resolve_kot_printer(db::DbPool& pool, std::string_view business_id,
                                                          const KotLine& line,
                                                          const std::optional<std::string>& outlet_id);

// Prints the order's unsent lines, one ticket per batch and printer, and
// marks sent exactly the lines whose ticket reached its printer.
std::expected<KotPrintSummary, common::Error> print_kot_for_order(runtime::AppState& state,
                                                                  std::string_view business_id,
                                                                  std::string_view order_id,
                                                                  const std::optional<std::string>& outlet_id,
                                                                  const std::optional<std::string>& staff_id);

// Prints one batch again; writes nothing.
std::expected<KotPrintSummary, common::Error> reprint_kot_batch(runtime::AppState& state, std::string_view business_id,
                                                                std::string_view order_id, std::int64_t batch);

struct RenderedKot {
    drivers::OutletPrinter printer;
    drivers::Bytes bytes;
    std::int64_t batch_number = 0;
    std::string job_title;  // "KOT <order number> #<batch>"
};

// The update tickets ("ORDER UPDATE - R<n>") of the listed batches.
std::expected<std::vector<RenderedKot>, common::Error> build_kot(runtime::AppState& state, std::string_view business_id,
                                                                 std::string_view order_id,
                                                                 const std::optional<std::string>& staff_id,
                                                                 const std::vector<std::int64_t>& batches,
                                                                 const std::optional<std::string>& outlet_id);

// Builds and sends the update tickets; failures reach only the logs.
void print_job_task(const runtime::AppStatePtr& state, const std::string& business_id, std::string order_id,
                    const std::optional<std::string>& staff_id, const std::vector<std::int64_t>& batches,
                    const std::optional<std::string>& outlet_id);
// Starts print_job_task on a task of its own and returns at once (the
// send-cancel-KOT route calls it after its transaction has committed).
void start_update_kot_job(const runtime::AppStatePtr& state, std::string business_id, std::string order_id,
                          std::optional<std::string> staff_id, std::vector<std::int64_t> batches,
                          std::optional<std::string> outlet_id);

// What the KOT print routes do for the caller: the order must be the
// caller's business's (404 "Order not found"), then it prints; a failure and
// the errors of a summary are logged.
std::expected<KotPrintSummary, common::Error> print_order_kot(runtime::AppState& state, const access::Claims& claims,
                                                              std::string_view order_id);
std::expected<KotPrintSummary, common::Error> reprint_order_kot(runtime::AppState& state, const access::Claims& claims,
                                                                std::string_view order_id, std::int64_t batch);

}  // namespace plivon::printing

namespace plivon::printing {

// --- receipts ---------------------------------------------------------------

struct DrawerPrinter {
    std::string id;
    std::optional<std::string> outlet_id;
};

struct ReceiptPrintOutcome {
    std::vector<std::string> errors;
    std::optional<DrawerPrinter> drawer_printer;  // a pulse went out with the receipt
    bool printed = false;
};

std::expected<ReceiptPrintOutcome, common::Error> print_order_receipt(runtime::AppState& state,
                                                                      std::string_view business_id,
                                                                      std::string_view order_id,
                                                                      const std::optional<std::string>& acting_user_id,
                                                                      bool open_drawer);
std::expected<ReceiptPrintOutcome, common::Error> print_bill_receipt(runtime::AppState& state,
                                                                     std::string_view business_id,
                                                                     std::string_view bill_id,
                                                                     const std::optional<std::string>& acting_user_id,
                                                                     bool open_drawer);

// What the receipt routes do for the caller: decide the drawer (a caller
// without cash_shifts:operate gets the print without it, and a log line),
// check that the order or bill is the caller's business's (404), print, and
// write the audit row of a drawer the print opened.
enum class ReceiptOf { order, bill };
std::expected<ReceiptPrintOutcome, common::Error> print_receipt(runtime::AppState& state, const access::Claims& claims,
                                                                ReceiptOf of, std::string_view id,
                                                                const PrintReceiptRequest& request);

// --- cash drawer --------------------------------------------------------------

// 0 for "pin2", 1 for "pin5", none for anything else (exact bytes).
std::optional<std::uint8_t> parse_drawer_pin(std::string_view pin);
// ESC p m t1 t2 with t1 and t2 held to 1..255; empty when the pin names no drawer.
drivers::Bytes drawer_pulse_bytes(std::string_view pin, std::int64_t pulse_on, std::int64_t pulse_off);

// The audit row of a drawer that a receipt print opened; failures are logged.
void open_drawer_for_sale(runtime::AppState& state, const access::Claims& claims, const ReceiptPrintOutcome& outcome,
                          const std::optional<std::string>& bill_id);

// Pulses the drawer of the outlet's receipt printer (the body's outlet, else
// the caller's) and writes its audit row; a pulse that went out succeeds
// even when the audit row fails (logged).
std::expected<void, common::Error> open_cash_drawer(runtime::AppState& state, const access::Claims& claims,
                                                    const OpenDrawerRequest& request);
// Pulses one printer's drawer with its settings or those of the request.
std::expected<DrawerTestReply, common::Error> test_cash_drawer(runtime::AppState& state, const access::Claims& claims,
                                                               std::string_view printer_id,
                                                               const TestDrawerRequest& request);

}  // namespace plivon::printing
