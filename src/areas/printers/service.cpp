/*
 * Carries out the printer and printer group operations behind the routes, and answers a till
 * step's printer lookups through process-wide caches. A create or change first passes its outlet
 * through the pairing guard, then opens one transaction in which it checks ownership, writes,
 * reads the row back and commits. Printer writes, deletes included, also leave their sync record
 * in that transaction. The test print and the probes load a printer, build bytes for it and send
 * them through the driver without writing to the database.
 */
#include "areas/printers/service.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/printers/records.hpp"
#include "areas/printers/store.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db/transaction.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "drivers/probes.hpp"
#include "drivers/transport.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"

namespace plivon::printers {

namespace {

using common::Error;

constexpr std::string_view kGroupNotFound = "Printer group not found";
constexpr std::string_view kBadNetworkAddress =
    "A network printer's address must be a host name or an IP address, optionally followed by :port";

Error db_failure(const db::DbError& e) { return Error::database(e); }

// The request's outlet after the pairing guard, checked to be one of the
// caller's business's outlets before anything names it.
std::expected<std::optional<std::string>, Error> resolve_outlet(runtime::AppState& state,
                                                                const std::optional<std::string>& requested) {
    // Both arms are spelled as optional views so that the conditional has one type; the view
    // borrows from `requested`, which outlives the call. The guard's answer may differ from the
    // request, so callers must store this result and not the body's outlet.
    auto outlet = access::ensure_own_outlet(state, requested ? std::optional<std::string_view>(*requested)
                                                             : std::optional<std::string_view>());
    if (!outlet) return std::unexpected(common::outlet_refusal(outlet.error()));
    return std::move(*outlet);
}

// No outlet means a record shared by every outlet, so there is nothing to check. The connection is
// the caller's: run on the writing transaction, the check and the write that relies on it see the
// same data.
std::expected<void, Error> check_outlet_is_ours(db::Connection& conn, const std::optional<std::string>& outlet,
                                                std::string_view business_id) {
    if (!outlet) return {};
    auto ours = access::is_business_outlet(conn, *outlet, business_id);
    if (!ours) return std::unexpected(db_failure(ours.error()));
    if (!*ours) return std::unexpected(Error::invalid(access::kUnknownOutletText));
    return {};
}

// The comparison with "network" is exact, and the address of any other connection type passes
// unread. It needs no database, so it runs before a transaction is opened.
std::expected<void, Error> check_network_address(const CreatePrinterRequest& body) {
    if (body.connection_type == "network" && !drivers::is_printer_network_address(body.address)) {
        return std::unexpected(Error::invalid(kBadNetworkAddress));
    }
    return {};
}

// Fills the gaps of a request body. One with just a name, a connection type and an address gives
// paper "80mm", both role flags 0, `is_active` 1, `show_unit_price` 1 and layout "{}". The label,
// dpi and drawer fields stay optional, so the store can still tell an absent value from a given
// one and keep what is stored on a change. The outlet is a separate argument because the body's
// own has not passed the guard.
PrinterValues values_of(const CreatePrinterRequest& body, std::optional<std::string> outlet) {
    return PrinterValues{.outlet_id = std::move(outlet),
                         .name = body.name,
                         .connection_type = body.connection_type,
                         .address = body.address,
                         .paper_size = body.paper_size.value_or("80mm"),
                         .is_kot_printer = body.is_kot_printer.value_or(false) ? 1 : 0,
                         .is_receipt_printer = body.is_receipt_printer.value_or(false) ? 1 : 0,
                         .is_active = body.is_active.value_or(true) ? 1 : 0,
                         .show_unit_price = body.show_unit_price.value_or(true) ? 1 : 0,
                         .receipt_layout = body.receipt_layout.value_or("{}"),
                         .label_language = body.label_language,
                         .dpi = body.dpi,
                         .drawer_pin = body.drawer_pin,
                         .drawer_pulse_on = body.drawer_pulse_on,
                         .drawer_pulse_off = body.drawer_pulse_off};
}

// Loads a printer for reading or printing. The result has two layers: the outer one holds a
// failure, the inner one is empty when the business has no such printer, and only the second
// becomes a not-found error.
std::expected<drivers::OutletPrinter, Error> load_printer(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id) {
    auto printer = printer_in_business(*state.pool, caller.business_id, id);
    if (!printer) return std::unexpected(printer.error());
    if (!*printer) return std::unexpected(Error::not_found(kPrinterNotFound));
    return std::move(**printer);
}

// A failed delivery becomes an internal error that carries the driver's own text. Callers hold no
// transaction here, so a slow printer does not keep one open.
std::expected<void, Error> send(const drivers::OutletPrinter& printer, std::string_view bytes,
                                std::string_view job_title) {
    if (auto sent = drivers::send_to_printer(printer, bytes, job_title); !sent)
        return std::unexpected(Error::internal(sent.error()));
    return {};
}

// A printer group's printer must not be another business's; an id that
// names no printer here is kept (the printer may reach this server later).
std::expected<void, Error> check_group_printer(db::Connection& conn, const std::optional<std::string>& printer_id,
                                               std::string_view business_id) {
    // An empty id is treated like an absent one: the group simply has no printer.
    if (!printer_id || printer_id->empty()) return {};
    auto owner = common::owner_from(printer_in_business_flag(conn, business_id, *printer_id));
    if (!owner) return std::unexpected(db_failure(owner.error()));
    // Of the possible owners only another business is refused, and with the same text as an
    // unknown printer, so the reply does not tell that the id is in use elsewhere.
    if (*owner == common::Owner::other) return std::unexpected(Error::not_found(kPrinterNotFound));
    return {};
}

}  // namespace

// --- a till step's printer lookups -------------------------------------------------

namespace {

using PrinterRow = std::optional<drivers::OutletPrinter>;
using PrinterResult = std::expected<PrinterRow, db::DbError>;

// The lookups' answers by the lookup and its arguments.
db::RareCache<PrinterRow>& printer_rows() {
    // One cache for the whole process, built on first use. The three row lookups below share it,
    // so their keys must start with different kinds: the same printer id can have a row under "id"
    // and none under "active".
    static db::RareCache<PrinterRow> rows;
    return rows;
}

// Joins the parts with the unit separator, so that "ab" and "c" cannot give the same key as "a"
// and "bc". Writing | for the separator, "kot" for business b1 and outlet o1 gives kot|b1|o1|=o1,
// and without an outlet kot|b1||. The "=" sets an absent last part apart from an empty one, which
// still leaves its "=". The 4 extra bytes reserved are the three separators and that sign.
std::string lookup_key(std::string_view kind, std::string_view business_id, std::string_view a,
                       std::optional<std::string_view> b = std::nullopt) {
    std::string key;
    key.reserve(kind.size() + business_id.size() + a.size() + (b ? b->size() : 0) + 4);
    key.append(kind).push_back('\x1f');
    key.append(business_id).push_back('\x1f');
    key.append(a).push_back('\x1f');
    if (b) key.append("=").append(*b);
    return key;
}

}  // namespace

// Finds the printer a group prints to: the outlet's own setting first, then the one stored without
// an outlet. Having no printer is a normal answer, not an error.
std::optional<std::string> group_printer_id(const db::RareRead& rare, std::string_view business_id,
                                            std::string_view group_id, std::optional<std::string_view> outlet_id) {
    // Groups need a cache of their own because the answer is a printer id, not a printer row.
    static db::RareCache<std::optional<std::string>> groups;
    auto found = groups.get(rare, lookup_key("group", business_id, group_id, outlet_id),
                            [&]() -> std::expected<std::optional<std::string>, db::DbError> {
                                // Reads through three layers: the call's result, the row that may
                                // be absent, and the column that may be null. An absent row, a
                                // null and an empty text all come out as none. The result must
                                // already be known to hold a value, hence the error check before
                                // each use.
                                const auto usable = [](const auto& r) -> std::optional<std::string> {
                                    if (!*r || !**r || (**r)->empty()) return std::nullopt;
                                    return **r;
                                };
                                // An outlet row without a usable printer does not end the search.
                                // If the row for o1 has a null printer and the shared one names
                                // p7, the answer for o1 is p7. Without an outlet this step is
                                // skipped and the shared row alone decides.
                                if (outlet_id) {
                                    auto own = select_group_printer_id(rare.conn(), business_id, group_id, outlet_id);
                                    if (!own) return std::unexpected(std::move(own.error()));
                                    if (auto id = usable(own)) return id;
                                }
                                auto shared = select_group_printer_id(rare.conn(), business_id, group_id, std::nullopt);
                                if (!shared) return std::unexpected(std::move(shared.error()));
                                return usable(shared);
                            });
    // A failed read ends as none here, so callers cannot tell it from a group without a printer;
    // the three row lookups below hand the error on instead.
    if (!found) return std::nullopt;
    return *found;
}

PrinterResult active_printer(const db::RareRead& rare, std::string_view business_id, std::string_view printer_id) {
    return printer_rows().get(rare, lookup_key("active", business_id, printer_id),
                              [&] { return select_active_printer(rare.conn(), business_id, printer_id); });
}

// The outlet goes into the key twice: as plain text, empty when absent, and as the optional part,
// which is what separates no outlet from an empty one. Dropping the second would let those two
// questions share an answer.
PrinterResult kot_printer(const db::RareRead& rare, std::string_view business_id,
                          std::optional<std::string_view> outlet_id) {
    return printer_rows().get(rare, lookup_key("kot", business_id, outlet_id.value_or(""), outlet_id),
                              [&] { return select_kot_printer(rare.conn(), business_id, outlet_id); });
}

PrinterResult printer_by_id(const db::RareRead& rare, std::string_view business_id, std::string_view printer_id) {
    return printer_rows().get(rare, lookup_key("id", business_id, printer_id),
                              [&] { return select_printer(rare.conn(), business_id, printer_id); });
}

// --- printers -----------------------------------------------------------------------

std::expected<std::vector<drivers::OutletPrinter>, Error> list_printers(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const OutletParams& query) {
    // The device's binding wins over the query. A device bound to o1 that asks for o2 still gets
    // the list for o1; the query counts only on an unbound device, and with neither the store gets
    // no outlet filter.
    std::optional<std::string> filter = access::device_outlet_id(state);
    if (!filter) filter = query.outlet_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = select_printers(conn->get(), caller.business_id, filter);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    return std::move(*rows);
}

std::expected<drivers::OutletPrinter, Error> get_printer(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view id) {
    return load_printer(state, caller, id);
}

// Decides whether this device may change or delete a printer, judged by the outlet stored on the
// printer and not by the one in the request. An unbound device may edit them all; a bound one only
// those of its own outlet.
std::expected<void, Error> ensure_printer_editable(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view id) {
    const std::optional<std::string> bound = access::device_outlet_id(state);
    if (!bound) return {};
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto stored = select_printer_outlet(conn->get(), caller.business_id, id);
    if (!stored) return std::unexpected(db_failure(stored.error()));
    // An unknown printer passes on purpose: the update or delete that follows then touches no row
    // and gives the not-found error.
    if (!*stored) return {};
    const std::optional<std::string>& outlet = **stored;
    // A null outlet and a blank one both mean a shared printer. Changing it from one till would
    // change it for the other outlets too, so a bound device is refused.
    if (!outlet || base::trim_white_space(*outlet).empty()) {
        return std::unexpected(Error{Error::Kind::forbidden, "SHARED_PRINTER_EDIT_IN_ADMIN"}.with(
            "message", "This printer is shared by every outlet. Change it in the admin app."));
    }
    // Both sides are trimmed, so a stored "o1 " still matches a device bound to "o1".
    if (base::trim_white_space(*outlet) != base::trim_white_space(*bound)) {
        return std::unexpected(common::outlet_refusal(access::outlet_not_this_terminal()));
    }
    return {};
}

// Checks that need no transaction come first, so a bad address or a refused outlet costs no write
// lock. The id and the time are fixed once and used for the whole write.
std::expected<drivers::OutletPrinter, Error> create_printer(runtime::AppState& state, const access::Claims& caller,
                                                            const CreatePrinterRequest& body) {
    auto outlet = resolve_outlet(state, body.outlet_id);
    if (!outlet) return std::unexpected(outlet.error());
    if (auto ok = check_network_address(body); !ok) return std::unexpected(ok.error());
    const PrinterValues values = values_of(body, std::move(*outlet));
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(state.clock.now());

    // From here to the commit each early return leaves the transaction uncommitted, so neither the
    // printer nor its sync record remains after a failure.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    if (auto ok = check_outlet_is_ours(tx->conn(), values.outlet_id, caller.business_id); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = insert_printer(tx->conn(), id, caller.business_id, values, now); !ok) {
        return std::unexpected(db_failure(ok.error()));
    }
    // Recorded in the same transaction as the row: a committed printer without its record would
    // not be announced to sync, and a record without its printer would point at nothing.
    if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kPrinter, id, outbox::Op::kUpsert); !ok) {
        return std::unexpected(db_failure(ok.error()));
    }
    // Read back on the same connection, as the row is not yet visible to others. The reply thus
    // shows what was stored, defaults included. No row right after the insert counts as a database
    // failure, not as an unknown printer.
    auto row = select_printer(tx->conn(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
    // The row is handed out only once the commit has succeeded, so a caller is not shown a printer
    // that was not kept.
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return std::move(**row);
}

// Two outlet checks with different subjects: the first looks at the outlet the printer has now,
// the second at the one the body would give it. Without the first, a bound device could take over
// a shared printer by naming its own outlet.
std::expected<drivers::OutletPrinter, Error> update_printer(runtime::AppState& state, const access::Claims& caller,
                                                            std::string_view id, const CreatePrinterRequest& body) {
    if (auto ok = ensure_printer_editable(state, caller, id); !ok) return std::unexpected(ok.error());
    auto outlet = resolve_outlet(state, body.outlet_id);
    if (!outlet) return std::unexpected(outlet.error());
    if (auto ok = check_network_address(body); !ok) return std::unexpected(ok.error());
    const PrinterValues values = values_of(body, std::move(*outlet));
    const std::string now = base::format_rfc3339_offset(state.clock.now());

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    if (auto ok = check_outlet_is_ours(tx->conn(), values.outlet_id, caller.business_id); !ok) {
        return std::unexpected(ok.error());
    }
    auto changed = update_printer_row(tx->conn(), caller.business_id, id, values, now);
    if (!changed) return std::unexpected(db_failure(changed.error()));
    // Nothing of the caller's business changed: nothing is recorded either.
    if (*changed == 0) return std::unexpected(Error::not_found(kPrinterNotFound));
    if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kPrinter, id, outbox::Op::kUpsert); !ok) {
        return std::unexpected(db_failure(ok.error()));
    }
    // The reply cannot be built from the body: label and drawer settings it left out keep their
    // stored values, which only the row can tell.
    auto row = select_printer(tx->conn(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return std::move(**row);
}

// Follows the order of a change: guard, transaction, write, record. Deleting an id twice gives not
// found the second time and leaves no second sync record, because the zero-row return comes before
// the recording.
std::expected<void, Error> delete_printer(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    if (auto ok = ensure_printer_editable(state, caller, id); !ok) return std::unexpected(ok.error());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    auto deleted = delete_printer_row(tx->conn(), caller.business_id, id);
    if (!deleted) return std::unexpected(db_failure(deleted.error()));
    if (*deleted == 0) return std::unexpected(Error::not_found(kPrinterNotFound));
    if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kPrinter, id, outbox::Op::kDelete); !ok) {
        return std::unexpected(db_failure(ok.error()));
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return {};
}

// --- printer groups --------------------------------------------------------------------

std::expected<std::vector<PrinterGroup>, Error> list_printer_groups(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const OutletParams& query) {
    // Same rule as for the printer list: a bound device sees the groups for its own outlet, and
    // the query counts only without a binding.
    std::optional<std::string> filter = access::device_outlet_id(state);
    if (!filter) filter = query.outlet_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = select_printer_groups(conn->get(), caller.business_id, filter);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    return std::move(*rows);
}

std::expected<PrinterGroup, Error> get_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                     std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto row = select_printer_group(conn->get(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kGroupNotFound));
    return std::move(**row);
}

namespace {

// The checks of a group body on the writing transaction: its outlet and its
// printer belong to the caller's business.
std::expected<void, Error> check_group_body(db::Connection& conn, const CreatePrinterGroupRequest& body,
                                            std::string_view business_id) {
    // The outlet is checked first, so a body wrong in both parts gets the outlet's error.
    if (auto ok = check_outlet_is_ours(conn, body.outlet_id, business_id); !ok) return ok;
    return check_group_printer(conn, body.printer_id, business_id);
}

}  // namespace

// Works like creating a printer, except that no sync operation is recorded: the transaction covers
// the checks, the insert and the read back.
std::expected<PrinterGroup, Error> create_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                        const CreatePrinterGroupRequest& body) {
    auto outlet = resolve_outlet(state, body.outlet_id);
    if (!outlet) return std::unexpected(outlet.error());
    // The body is copied so that the guarded outlet can replace the requested one. The checks and
    // the insert must both take this copy; with the original body they would bypass the guard's
    // answer.
    CreatePrinterGroupRequest stored = body;
    stored.outlet_id = std::move(*outlet);
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    if (auto ok = check_group_body(tx->conn(), stored, caller.business_id); !ok) return std::unexpected(ok.error());
    if (auto ok = insert_printer_group(tx->conn(), id, caller.business_id, stored, now); !ok) {
        return std::unexpected(db_failure(ok.error()));
    }
    auto row = select_printer_group(tx->conn(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return std::move(**row);
}

std::expected<PrinterGroup, Error> update_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                        std::string_view id, const CreatePrinterGroupRequest& body) {
    auto outlet = resolve_outlet(state, body.outlet_id);
    if (!outlet) return std::unexpected(outlet.error());
    CreatePrinterGroupRequest stored = body;
    stored.outlet_id = std::move(*outlet);
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    if (auto ok = check_group_body(tx->conn(), stored, caller.business_id); !ok) return std::unexpected(ok.error());
    // The body was checked before the group is known to exist, so a wrong outlet is reported even
    // for an unknown group id. Zero changed rows is the only sign that the business has no such
    // group.
    auto changed = update_printer_group_row(tx->conn(), caller.business_id, id, stored, now);
    if (!changed) return std::unexpected(db_failure(changed.error()));
    if (*changed == 0) return std::unexpected(Error::not_found(kGroupNotFound));
    auto row = select_printer_group(tx->conn(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return std::move(**row);
}

// Needs no prior lookup: the number of deleted rows tells whether the business had the group, and
// zero returns before the commit.
std::expected<void, Error> delete_printer_group(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view id) {
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    auto deleted = delete_printer_group_row(tx->conn(), caller.business_id, id);
    if (!deleted) return std::unexpected(db_failure(deleted.error()));
    if (*deleted == 0) return std::unexpected(Error::not_found(kGroupNotFound));
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    return {};
}

// --- test print and probes ------------------------------------------------------------------

nlohmann::json test_ticket(const drivers::OutletPrinter& printer, std::string_view timestamp) {
    // The smallest ticket with one item: texts without content are empty strings, and the add-ons
    // are an explicit empty array because empty braces would make a json null. The item list is
    // wrapped in `array` as well, so that it cannot be read as an object. Paper size and layout
    // come from the printer, so the test shows its own settings; the layout travels as text, "{}"
    // when there is none.
    return nlohmann::json{
        {"order_number", "TEST"},
        {"table_name", ""},
        {"timestamp", timestamp},
        {"batch_number", 0},
        {"paper_size", printer.paper_size},
        {"receipt_layout", printer.receipt_layout.value_or("{}")},
        {"items", nlohmann::json::array({nlohmann::json{{"qty", 1},
                                                        {"name", "Test Ticket"},
                                                        {"variant", ""},
                                                        {"addons", nlohmann::json::array()},
                                                        {"notes", ""}}})},
    };
}

std::expected<void, Error> test_printer(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    auto printer = load_printer(state, caller, id);
    if (!printer) return std::unexpected(printer.error());
    // The kitchen ticket is the printing area's, handed in through the state.
    const runtime::KotRenderer render = state.hooks().kot_renderer;
    // The renderer is a hook that may be unset, and calling it then would crash. The printer is
    // loaded first, so an unknown id gives not found even when no renderer is there.
    if (render == nullptr) return std::unexpected(Error::internal("Kitchen tickets cannot be rendered in this build"));
    const drivers::Bytes bytes = render(test_ticket(*printer, base::format_rfc3339_offset(state.clock.now())));
    return send(*printer, bytes, "Test print");
}

namespace {

// The common path of both probes: load, build, send, report. `build` is a plain function that gets
// nothing but the paper size, so a new probe needs only such a function and a message. The byte
// count is that of the whole payload handed to the driver, and the reply is made only after the
// send succeeded; a failure returns its error instead.
std::expected<ProbeReply, Error> send_probe(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                            drivers::Bytes (*build)(std::string_view), std::string_view message) {
    auto printer = load_printer(state, caller, id);
    if (!printer) return std::unexpected(printer.error());
    const drivers::Bytes bytes = build(printer->paper_size);
    if (auto ok = send(*printer, bytes, "Test print"); !ok) return std::unexpected(ok.error());
    return ProbeReply{.message = std::string(message),
                      .paper_size = printer->paper_size,
                      .payload_bytes = bytes.size(),
                      .success = true};
}

}  // namespace

std::expected<ProbeReply, Error> send_raster_probe(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view id) {
    // Only the ticket builder and the message set this probe apart from the code-page one.
    return send_probe(state, caller, id, &drivers::raster_probe_tickets, kRasterProbeSent);
}

std::expected<ProbeReply, Error> send_code_page_probe(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view id) {
    return send_probe(state, caller, id, &drivers::code_page_probe_ticket, kCodePageProbeSent);
}

}  // namespace plivon::printers
