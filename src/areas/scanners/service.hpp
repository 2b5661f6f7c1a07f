#pragma once
// Barcode scanners of a business: list, read, create, change and delete,
// each write with its outbox row. A paired terminal keeps only the scanners
// of its own outlet. The listeners that read the scanners are started apart
// (areas/scanners/listeners.hpp): a change takes effect at their next start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/scanners/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "drivers/scanner_listener.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::scanners {

inline constexpr std::string_view kScannerNotFound = "Barcode scanner not found";

// What a serial scanner's address may name, for a create or change and for
// the listener: serial ports, and pseudo-terminals too when the process was
// started with PLIVON_ALLOW_PTY_SCANNERS=1 (tests stand a pseudo-terminal in
// for a scanner). allow_pty_scanners changes it for the whole process.
drivers::SerialPorts allowed_serial_ports();
void allow_pty_scanners(bool allowed);

std::expected<std::vector<BarcodeScanner>, common::Error> list_barcode_scanners(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                const ScannerListParams& params);
std::expected<BarcodeScanner, common::Error> get_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                                 std::string_view id);
std::expected<BarcodeScanner, common::Error> create_barcode_scanner(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const CreateBarcodeScannerRequest& request);
// Replaces the seven configurable columns whole. An id the caller's business
// has no scanner of is refused with 404 before anything is written.
std::expected<BarcodeScanner, common::Error> update_barcode_scanner(runtime::AppState& state,
                                                                    const access::Claims& caller, std::string_view id,
                                                                    const CreateBarcodeScannerRequest& request);
std::expected<void, common::Error> delete_barcode_scanner(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id);

// The scanners of the outlet that are in use (active = 1).
std::expected<std::vector<BarcodeScanner>, db::DbError> active_outlet_scanners(runtime::AppState& state,
                                                                               std::string_view outlet_id);

// The barcode scanner listeners of this till: one per active serial or
// network scanner of the selected outlet, each on a task of the state's
// runner, each scanned code published as the live event "barcode-scanned"
// of the scanner's outlet. Keyboard-emulation scanners type into the till
// themselves and get none.
//
// The registry of running listeners is one for the process, as the till PC
// runs one server. A start first stops every listener it knows and waits
// (bounded) for each to end and free its port, so the new listener of the
// same port finds it free.

// How long a restart waits for each stopped listener to end. A listener
// ends within a few milliseconds of its stop; this only bounds a stuck one.
inline constexpr std::chrono::milliseconds kListenerStopWait{1000};

// Stops every running listener, then starts those of the selected outlet's
// active scanners. Logs what it does; never fails.
void restart_barcode_listeners(runtime::AppState& state);

// Runs restart_barcode_listeners once as a background task (the start-up
// does); false when the runner is stopping.
bool start_barcode_listeners(runtime::AppState& state);

// The scanner ids whose listeners were started by the last start, sorted.
std::vector<std::string> registered_barcode_listeners();

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
std::expected<outbox::Merged, db::DbError> merge_cloud_scanner(db::Connection& conn, const CloudScanner& s);

}  // namespace plivon::scanners
