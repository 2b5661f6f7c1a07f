#pragma once
// Bills: a table's orders turned into a numbered invoice, the payments taken
// against it, its settlement, void and carrying forward, and the reads that
// show it. The shared pieces below (the standard reads, the numbering rule,
// the add-on loader, the audit row, the stock task) are also what credit
// notes build on.
//
// The routines that take a db::Connection run on the caller's connection or
// transaction and never borrow another; they return the database error
// unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/bills/records.hpp"  // IWYU pragma: export
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {

using SystemTime = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// Standard reads of one bill, within the caller's business. The creator's
// name is a staff member's name, else a user's.

// The bill's own columns without the receipt header or the stored
// `order_ids`; deleted bills are found too.
// Whose bill an id from a request names (deleted ones count); see
// areas/common/owner.hpp.
std::expected<common::Owner, db::DbError> bill_owner(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id);
std::expected<std::optional<Bill>, db::DbError> read_bill_back(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id);
// Every column, `order_ids` included; `live_only` skips a deleted bill.
std::expected<std::optional<Bill>, db::DbError> read_bill_full(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id, bool live_only);
// The read-back columns plus the receipt header (business and outlet name,
// the outlet's address else the business's, the outlet's phone, the
// business's GSTIN); a deleted bill, or one whose business row is missing,
// is not found.
std::expected<std::optional<Bill>, db::DbError> read_bill_with_header(db::Connection& conn, std::string_view bill_id,
                                                                      std::string_view business_id);

// The add-ons of an order's lines that are not cancelled and sell more than
// 0, by line id, in row order.
using AddonMap = std::map<std::string, std::vector<BillLineAddon>>;
std::expected<AddonMap, db::DbError> load_bill_addons(db::Connection& conn, std::string_view order_id);

// An `audit_log` row about a bill (entity type "bill") with the given time;
// actor name, role, device and changes stay NULL.
std::expected<void, db::DbError> write_bill_audit(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view bill_id,
                                                  std::string_view action, std::string_view actor_id,
                                                  std::string_view created_at);

// The stock of a paid bill is taken off the shelf as a background task of
// the state's runner (once per bill, never for a cancelled one; a busy
// database is retried and a failure only logged), then the tills are told to
// refresh.
void bill_stock_deduction_task(const runtime::AppState& state, std::string business_id, std::string bill_id,
                               std::string outlet_id, SystemTime now);

// The bill's sums set to those of its live orders, on the caller's
// transaction (an order's figures changed); the orders area calls it.
std::expected<void, db::DbError> refresh_bill_sums(db::Connection& conn, std::string_view bill_id,
                                                   std::string_view now);

// A bill row, or all the bill's payment rows, moved to another business date
// and session on the caller's transaction, when the cloud corrects a bill's
// day: the rows changed (those already there are not counted). Nothing is
// queued for the cloud and no other column changes.
std::expected<std::int64_t, db::DbError> move_bill_day(db::Connection& conn, std::string_view bill_id,
                                                       std::string_view business_date, std::string_view session_id);
std::expected<std::int64_t, db::DbError> move_bill_payments_day(db::Connection& conn, std::string_view bill_id,
                                                                std::string_view business_date,
                                                                std::string_view session_id);

// The reply object of the detail and settlement routes.
std::string bill_with_orders_json(const BillWithOrders& reply);

// ---------------------------------------------------------------------------
// Document numbers, shared by bills and credit notes: prefix, two-digit year
// and a zero-padded serial that together fill 16 bytes.

// The two year digits of a date: the calendar year for the mode "calendar",
// else the April-to-March year.
std::string document_number_year(std::string_view year_mode, int year, unsigned month);
// The number after `last` (the highest number of the namespace prefix + yy,
// if any); the serial never starts below `start_number` (or 1).
std::string next_document_number(std::string_view prefix, std::string_view yy, const std::optional<std::string>& last,
                                 std::int64_t start_number);
// An integer that fits 64 bits under `key` of a JSON object text; 0 for
// anything else (a decimal point or exponent included).
std::int64_t start_number_setting(const std::optional<std::string>& settings_json, std::string_view key);
// The next bill number of the outlet for a business date, on the caller's
// transaction; fails only when the outlet's time zone is needed and cannot
// be read.
std::expected<std::string, db::DbError> mint_bill_number(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view business_date,
                                                         SystemTime now);

// ---------------------------------------------------------------------------
// Routes

// Their routes answer a failure in its bare form (the status alone).
std::expected<std::vector<Bill>, common::Error> list_bills(runtime::AppState& state, const access::Claims& caller,
                                                           const StartEndListParams& params);
std::expected<BillWithOrders, common::Error> get_bill(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view bill_id);

std::expected<Bill, common::Error> create_bill(runtime::AppState& state, const access::Claims& caller,
                                               const CreateBillRequest& request);
std::expected<BillPayment, common::Error> add_bill_payment(runtime::AppState& state, const access::Claims& caller,
                                                           const CreatePaymentRequest& request);
// A bill that holds payments already is settled for what is left to pay
// unless the request names an amount, and its paid amount is then what its
// payments add up to.
std::expected<BillWithOrders, common::Error> settle_bill(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view bill_id, const MarkPaidRequest& request);
std::expected<Bill, common::Error> mark_bill_unpaid(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view bill_id);
std::expected<VoidedBill, common::Error> void_bill(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view bill_id, const VoidBillRequest& request);
std::expected<DeferredBill, common::Error> carry_bill_forward(runtime::AppState& state, const access::Claims& caller,
                                                              std::string_view bill_id,
                                                              const DeferBillRequest& request);
std::expected<Bill, common::Error> recalculate_bill_totals(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view bill_id);

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
// A bill's and a payment's session is kept only when that day is held here.
std::expected<outbox::Merged, db::DbError> merge_cloud_bill(db::Connection& conn, const CloudBill& b);
std::expected<outbox::Merged, db::DbError> merge_cloud_payment(db::Connection& conn, const CloudPayment& p);

}  // namespace plivon::bills
