/*
 * Carries out the scanner operations between the routes and the SQL in store. Reads for a caller
 * take a pooled connection and are narrowed to the caller's business. Writes pass their checks,
 * then change the row and add its outbox entry in one immediate transaction, so a single commit
 * makes both lasting. Create and update afterwards read the stored row back on another connection.
 * The process-wide pseudo-terminal switch lives here too, and both the address check and the
 * listeners read it.
 */
#include "areas/scanners/service.hpp"

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/scanners/records.hpp"
#include "areas/scanners/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "drivers/scanner_listener.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::scanners {
namespace {

using common::Error;

// The outlet a body asks for, as a paired terminal allows it: its own when
// the body names none (trimmed), a refusal for another. An unpaired one
// keeps the trimmed text, or the text as sent when that is blank.
std::expected<std::string, Error> requested_outlet(const runtime::AppState& state,
                                                   const CreateBarcodeScannerRequest& request) {
    auto own = access::ensure_own_outlet(state, request.outlet_id);
    if (!own) return std::unexpected(common::outlet_refusal(own.error()));
    // An empty optional means blank text on an unpaired terminal. It goes on as sent, and
    // refuse_foreign_outlet turns it down later, inside the transaction.
    return own->value_or(request.outlet_id);
}

// A scanner is placed only in an outlet of the caller's business (a blank
// or unknown outlet included): refused with 400 before anything is written.
std::expected<void, Error> refuse_foreign_outlet(db::Connection& conn, std::string_view outlet_id,
                                                 std::string_view business_id) {
    // The callers pass the connection of their open transaction, so the check and the write that
    // follows work on the same view of the outlets.
    auto own = access::is_business_outlet(conn, outlet_id, business_id);
    // The outer result tells whether the query ran, the inner bool what it found: a failed query
    // is a database error, a plain no is a 400.
    if (!own) return std::unexpected(Error::database(own.error()));
    if (!*own) return std::unexpected(Error::invalid(access::kUnknownOutletText));
    return {};
}

// A paired terminal keeps only its own outlet's scanners; an id that names
// none of the business passes (the write then finds no row).
std::expected<void, Error> guard_stored_outlet(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id) {
    std::optional<std::string> outlet;
    {
        // The connection is held only for the lookup. The outlet is moved out of the block, so the
        // pairing check below runs without it.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(Error::database(conn.error()));
        auto stored = store::outlet_of(**conn, id, caller.business_id);
        if (!stored) return std::unexpected(Error::database(stored.error()));
        outlet = std::move(*stored);
    }
    // No row is not an error here. Update and delete answer 404 themselves when their statement
    // changes no row.
    if (!outlet) return {};
    if (auto ok = access::ensure_own_outlet_if_given(state, std::optional<std::string_view>(*outlet)); !ok)
        return std::unexpected(common::outlet_refusal(ok.error()));
    return {};
}

// A serial scanner names a serial port; anything else is refused with 400
// before anything is written (the listener checks the opened device again).
std::expected<void, Error> refuse_unusable_address(const CreateBarcodeScannerRequest& request) {
    // Only the serial type is checked. The address of a network scanner, or of an unknown
    // connection type, is stored as sent.
    if (request.connection_type != "serial") return {};
    const auto ports = allowed_serial_ports();
    // A value here is the reason for the refusal and becomes the text of the 400; an empty result
    // means the address is accepted.
    if (auto why = drivers::serial_address_refusal(request.address, ports)) {
        return std::unexpected(Error::invalid(std::move(*why)));
    }
    return {};
}

// The configurable columns from a body, with the defaults of an absent value.
BarcodeScanner row_from(const CreateBarcodeScannerRequest& request, std::string id, std::string business_id,
                        std::string outlet_id, const std::string& now) {
    BarcodeScanner row;
    row.id = std::move(id);
    row.business_id = std::move(business_id);
    row.outlet_id = std::move(outlet_id);
    row.name = request.name;
    row.connection_type = request.connection_type;
    row.address = request.address;
    row.cooldown_ms = request.cooldown_ms.value_or(kDefaultCooldownMs);
    // The flags are stored as integers: absent or true gives 1, false gives 0.
    row.auto_add = request.auto_add.value_or(true) ? 1 : 0;
    row.active = request.active.value_or(true) ? 1 : 0;
    // Only an insert stores this value. The update statement leaves created_at out, so a changed
    // scanner keeps its first timestamp.
    row.created_at = now;
    row.updated_at = now;
    return row;
}

// The stored row, read after the commit on a connection of its own.
std::expected<BarcodeScanner, Error> read_back(runtime::AppState& state, std::string_view id,
                                               std::string_view business_id) {
    // The write is already committed at this point, so an error from here does not mean that
    // nothing was stored. A row deleted in between is reported as a database error, not as a 404.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto row = store::by_id(**conn, id, business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**row);
}

std::atomic<bool>& pty_scanners_allowed() {
    // The environment is read once, on the first use of this function. After that only
    // allow_pty_scanners changes the value.
    static std::atomic<bool> allowed{drivers::pty_scanners_allowed_by_environment()};
    return allowed;
}

}  // namespace

drivers::SerialPorts allowed_serial_ports() {
    // Read afresh on each call, so a switch applies to the next create, change or listener start.
    // A running listener keeps the setting it was constructed with.
    return pty_scanners_allowed().load() ? drivers::SerialPorts::serial_or_pty : drivers::SerialPorts::serial_only;
}

void allow_pty_scanners(bool allowed) { pty_scanners_allowed().store(allowed); }

std::expected<std::vector<BarcodeScanner>, Error> list_barcode_scanners(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const ScannerListParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto rows = store::list(**conn, caller.business_id, params.outlet_id);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    return std::move(*rows);
}

std::expected<BarcodeScanner, Error> get_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto row = store::by_id(**conn, id, caller.business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    // A scanner of another business gets the same answer as an unknown id, because the query
    // matches no row in either case.
    if (!*row) return std::unexpected(Error::not_found(kScannerNotFound));
    return std::move(**row);
}

std::expected<BarcodeScanner, Error> create_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                            const CreateBarcodeScannerRequest& request) {
    // The address check needs no database, so a bad serial address is refused before a connection
    // is taken.
    if (auto ok = refuse_unusable_address(request); !ok) return std::unexpected(std::move(ok.error()));
    auto outlet = requested_outlet(state, request);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The id is made here rather than by the database, so the row, its outbox entry and the
    // read-back all use the same one.
    const BarcodeScanner row = row_from(request, base::new_uuid_v4(), caller.business_id, std::move(*outlet), now);
    {
        // The block ends the transaction before read_back asks the pool for a connection;
        // otherwise one request would need two at once.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(Error::database(tx.error()));
        if (auto r = refuse_foreign_outlet(tx->conn(), row.outlet_id, caller.business_id); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = store::insert(tx->conn(), row); !r) return std::unexpected(Error::database(r.error()));
        // Recorded on the transaction's connection, so the row cannot be committed without its
        // outbox entry. The entry is given the entity, the id and the operation, not the column
        // values.
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kBarcodeScanner, row.id,
                                                   outbox::Op::kUpsert);
            !r)
            return std::unexpected(Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    }
    return read_back(state, row.id, caller.business_id);
}

std::expected<BarcodeScanner, Error> update_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                            std::string_view id,
                                                            const CreateBarcodeScannerRequest& request) {
    // Two outlet checks are needed on a paired terminal: this one covers the outlet the scanner is
    // in now, requested_outlet the one the body asks for. Together they stop a scanner from being
    // taken out of another outlet or moved into one.
    if (auto ok = guard_stored_outlet(state, caller, id); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = refuse_unusable_address(request); !ok) return std::unexpected(std::move(ok.error()));
    auto outlet = requested_outlet(state, request);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The row carries the id from the path and the business from the claims; the body has neither,
    // so a change cannot move a scanner to another business.
    const BarcodeScanner row = row_from(request, std::string(id), caller.business_id, std::move(*outlet), now);
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(Error::database(tx.error()));
        if (auto r = refuse_foreign_outlet(tx->conn(), row.outlet_id, caller.business_id); !r)
            return std::unexpected(std::move(r.error()));
        auto changed = store::update(tx->conn(), row);
        if (!changed) return std::unexpected(Error::database(changed.error()));
        // Nothing of the caller's was changed: nothing is queued for the cloud.
        if (*changed == 0) return std::unexpected(Error::not_found(kScannerNotFound));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kBarcodeScanner, row.id,
                                                   outbox::Op::kUpsert);
            !r)
            return std::unexpected(Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    }
    // The row built above holds the new time as created_at, so the answer comes from the table,
    // which still has the first one.
    return read_back(state, id, caller.business_id);
}

std::expected<void, Error> delete_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                  std::string_view id) {
    if (auto ok = guard_stored_outlet(state, caller, id); !ok) return std::unexpected(std::move(ok.error()));
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto removed = store::remove(tx->conn(), id, caller.business_id);
    if (!removed) return std::unexpected(Error::database(removed.error()));
    // A repeated delete of the same id ends here with a 404, before a second kDelete is recorded.
    if (*removed == 0) return std::unexpected(Error::not_found(kScannerNotFound));
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kBarcodeScanner, id, outbox::Op::kDelete);
        !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    return {};
}

// Returns the plain database error, since the listener restart logs it and has no request to
// answer.
std::expected<std::vector<BarcodeScanner>, db::DbError> active_outlet_scanners(runtime::AppState& state,
                                                                               std::string_view outlet_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return store::active_of_outlet(**conn, outlet_id);
}

}  // namespace plivon::scanners
