// The cash drawer on a receipt printer's kick connector: the pulse bytes,
// the two drawer openings and the audit row of every opening.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/printers/service.hpp"
#include "areas/printing/records.hpp"
#include "areas/printing/service.hpp"
#include "areas/printing/store.hpp"
#include "audit/audit.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "runtime/app_state.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::printing {

namespace {

using nlohmann::json;

// Bounds a pulse time to 1..255 so it fits one byte; without the bounds the cast would wrap, and
// 256 would be sent as 0. So 0 and -5 give 1, 120 stays 120 and 300 gives 255.
std::uint8_t clamp_pulse(std::int64_t v) {
    if (v < 2) return 1;
    if (v > 255) return 255;
    return static_cast<std::uint8_t>(v);
}

// Writes one "open" row for the printer in a transaction of its own. The callers here run it after
// the pulse step, so no write transaction stays open while a printer is spoken to, and they log
// its failure instead of returning it.
std::expected<void, common::Error> write_drawer_audit(runtime::AppState& state, const access::Claims& claims,
                                                      const std::optional<std::string>& outlet_id,
                                                      const std::string& printer_id, const std::string& reason,
                                                      const std::optional<std::string>& bill_id) {
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(common::Error::database(tx.error()));
    audit::AuditEntry entry;
    entry.business_id = claims.business_id;
    entry.outlet_id = outlet_id;
    entry.entity_type = "cash_drawer";
    entry.entity_id = printer_id;
    entry.action = "open";
    entry.actor_id = claims.sub;
    entry.actor_role = claims.role;
    entry.device_id = claims.device_id;
    // A missing bill is stored as an explicit null, so the bill_id key is present in every row
    // written here.
    entry.changes = json{{"bill_id", bill_id ? json(*bill_id) : json(nullptr)}, {"reason", reason}};
    if (auto written = audit::write_audit_log(tx->conn(), entry); !written) {
        return std::unexpected(common::Error::database(written.error()));
    }
    if (auto committed = tx->commit(); !committed) {
        return std::unexpected(common::Error::database(committed.error()));
    }
    return {};
}

}  // namespace

// The match is exact: "PIN2" or "2" gives nullopt, which drawer_pulse_bytes turns into an empty
// pulse.
std::optional<std::uint8_t> parse_drawer_pin(std::string_view pin) {
    if (pin == "pin2") return 0;
    if (pin == "pin5") return 1;
    return std::nullopt;
}

// Builds five bytes: the two command bytes, the pin number, then the bounded on and off times. An
// unknown pin gives an empty result, which a caller must test before sending. For "pin5", 50 and
// 300 the bytes are 1B 70 01 32 FF.
drivers::Bytes drawer_pulse_bytes(std::string_view pin, std::int64_t pulse_on, std::int64_t pulse_off) {
    const auto m = parse_drawer_pin(pin);
    if (!m) return {};
    drivers::Bytes out("\x1B\x70", 2);
    out.push_back(static_cast<char>(*m));
    out.push_back(static_cast<char>(clamp_pulse(pulse_on)));
    out.push_back(static_cast<char>(clamp_pulse(pulse_off)));
    return out;
}

// Sends no pulse itself: a drawer_printer in the outcome is taken to mean the drawer was opened
// with the receipt, and only the audit row is added. It returns nothing, so a failed row cannot
// turn a finished sale into an error.
void open_drawer_for_sale(runtime::AppState& state, const access::Claims& claims, const ReceiptPrintOutcome& outcome,
                          const std::optional<std::string>& bill_id) {
    if (!outcome.drawer_printer) return;
    auto written = write_drawer_audit(state, claims, outcome.drawer_printer->outlet_id, outcome.drawer_printer->id,
                                      "sale", bill_id);
    if (!written) {
        telemetry::log_event("cash drawer opened on a sale but the audit row failed: " + written.error().text, 4);
    }
}

// The send comes before the audit row, so the row stands for a pulse that went out. Any failure up
// to and including the send returns an error and leaves no row.
std::expected<void, common::Error> open_cash_drawer(runtime::AppState& state, const access::Claims& claims,
                                                    const OpenDrawerRequest& request) {
    // The request's outlet wins over the one in the claims; with neither, the lookup gets no
    // outlet. The audit row carries this value, not the printer's own outlet.
    std::optional<std::string> outlet = request.outlet_id ? request.outlet_id : claims.outlet_id;
    // The view points into `outlet`, so that string must stay alive and unchanged until the lookup
    // is done.
    std::optional<std::string_view> outlet_view;
    if (outlet) outlet_view = *outlet;

    auto printer = store::drawer_receipt_printer(*state.pool, claims.business_id, outlet_view);
    if (!printer) return std::unexpected(common::Error::database(printer.error()));
    if (!*printer) return std::unexpected(common::Error::not_found("No active receipt printer configured"));
    const drivers::OutletPrinter& p = **printer;

    const drivers::Bytes pulse = drawer_pulse_bytes(p.drawer_pin, p.drawer_pulse_on, p.drawer_pulse_off);
    if (pulse.empty()) {
        return std::unexpected(
            common::Error::conflict("No cash drawer is configured on this outlet's receipt printer"));
    }

    if (auto sent = drivers::send_to_printer(p, pulse, "Cash drawer"); !sent) {
        telemetry::log_event("cash drawer FAILED to open on printer '" + p.name + "' (" + p.connection_type + " " +
                                 p.address + "), pin " + p.drawer_pin + ": " + sent.error(),
                             4);
        return std::unexpected(common::Error::internal("Cash drawer: " + sent.error()));
    }
    // The drawer is open: the reply says so even when its audit row fails.
    if (auto written = write_drawer_audit(state, claims, outlet, p.id, request.reason.value_or("no_sale"),
                                          request.bill_id);
        !written) {
        telemetry::log_event("cash drawer opened but the audit row failed: " + written.error().text, 4);
    }
    return {};
}

// Keeps the order of open_cash_drawer, but takes the printer by id within the caller's business
// and lets the request override saved settings, which are not changed. The audit row takes the
// printer's own outlet and no bill.
std::expected<DrawerTestReply, common::Error> test_cash_drawer(runtime::AppState& state, const access::Claims& claims,
                                                               std::string_view printer_id,
                                                               const TestDrawerRequest& request) {
    auto printer = printers::printer_in_business(*state.pool, claims.business_id, printer_id);
    if (!printer) return std::unexpected(std::move(printer.error()));
    if (!*printer) return std::unexpected(common::Error::not_found("Printer not found"));
    const drivers::OutletPrinter& p = **printer;

    // Each setting falls back on its own: a request with only pulse_on 100 keeps the saved pin and
    // pulse_off.
    const std::string pin = request.pin.value_or(p.drawer_pin);
    const std::int64_t pulse_on = request.pulse_on.value_or(p.drawer_pulse_on);
    const std::int64_t pulse_off = request.pulse_off.value_or(p.drawer_pulse_off);
    const drivers::Bytes pulse = drawer_pulse_bytes(pin, pulse_on, pulse_off);
    if (pulse.empty())
        return std::unexpected(common::Error::conflict("This printer has no cash drawer pin configured"));

    if (auto sent = drivers::send_to_printer(p, pulse, "Cash drawer"); !sent) {
        telemetry::log_event("cash drawer test FAILED on printer '" + p.name + "' (" + p.connection_type + " " +
                                 p.address + "), pin " + pin + ": " + sent.error(),
                             4);
        return std::unexpected(common::Error::internal("Cash drawer: " + sent.error()));
    }
    telemetry::log_event("cash drawer test sent on printer '" + p.name + "' (" + p.connection_type + " " + p.address +
                             "): pin " + pin + ", pulse " + std::to_string(pulse_on) + "/" + std::to_string(pulse_off) +
                             ", " + std::to_string(pulse.size()) + " bytes accepted",
                         3);
    if (auto written = write_drawer_audit(state, claims, p.outlet_id, p.id, "test", std::nullopt); !written) {
        telemetry::log_event("cash drawer test sent but the audit row failed: " + written.error().text, 4);
    }
    // The reply rests on the send alone, so it stays a success when the audit row failed.
    return DrawerTestReply{"Drawer pulse sent on " + pin, true};
}

}  // namespace plivon::printing
