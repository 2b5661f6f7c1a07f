// Saving a supplier's delivery: the receipt row, one stock movement and one
// level change per item, and when the driver is paid on the spot a petty
// cash voucher from a named open drawer, all in one write transaction with
// their outbox rows. The till chooses the receipt id, so a delivery sent
// again (a lost reply, a second tap) is answered from the saved receipt, and
// a changed delivery under a saved id is refused.

#include "areas/goods_receipts/service.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/error.hpp"
#include "areas/goods_receipts/records.hpp"
#include "areas/goods_receipts/store.hpp"
#include "areas/inventory/service.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::goods_receipts {
namespace {

using common::Error;

// Answers two cases in the same words: the id belongs to another outlet of this business, or it is
// taken by a receipt this business cannot load. The caller learns nothing more about that receipt.
constexpr std::string_view kIdUsed = "That receipt id is already used";
constexpr std::string_view kNoDrawer = "No cash drawer is open to pay from";
constexpr std::string_view kNoStaffLink =
    "This login is not linked to a staff member. Sign in with a staff PIN to pay from the drawer.";

// Call this only after testing that the result failed: reading error() from a result that holds a
// value is undefined. Being a template, it turns a failed read of one value type into the error of
// a function returning another.
template <class T>
std::unexpected<Error> db_failure(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// JSON has no NaN or infinity, so a missing value and a non-finite one both become null.
nlohmann::json number_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Zero of either sign, or a positive finite number.
bool zero_or_more(double value) { return std::isfinite(value) && !(value < 0); }

// Quantity x price summed in whole paise, line by line, as the delivery
// total is; none when a line has no price.
std::optional<double> priced_sum(const std::vector<ReceiptLine>& lines) {
    // Negative zero is the neutral start of a floating-point sum. Rounding happens per line, not
    // at the end: two lines of 1.5 at 10.25 are 1537.5 paise each, rounded to 1538, and total
    // 30.76, while the unrounded sum would be 30.75. The same rule has to hold on the first save
    // and on a retry, or the totals would not match.
    double paise = -0.0;
    for (const ReceiptLine& line : lines) {
        if (!line.unit_cost) return std::nullopt;
        paise += std::round(line.quantity * *line.unit_cost * 100.0);
    }
    return paise / 100.0;
}

// Removes "unit_cost" from every line of a summary, for a caller who may not
// see supplier prices.
void strip_prices(nlohmann::json& value) {
    // A value of another shape is left alone. Only the line prices go: slip_total and the
    // price_changes count stay visible, which is why create_supplier_receipt asks for a slip total
    // when it fills in hidden prices.
    if (!value.is_object()) return;
    auto lines = value.find("lines");
    if (lines == value.end() || !lines->is_array()) return;
    for (auto& line : *lines) {
        if (line.is_object()) line.erase("unit_cost");
    }
}

// Gives 0 to 15, or -1 for a character that is no hex digit; normalise_receipt_id refuses the id
// on -1 before using the value as an index.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "14:05": the saved time in the outlet's zone; the stored text as it stands
// when it is no RFC 3339 time.
std::string local_clock_time(const time::TimeZone& zone, const std::string& saved_at) {
    // Index 10 is the character after a ten-character date, YYYY-MM-DD. A stored time with a space
    // there is shown as it stands, without trying to parse it.
    const bool rfc3339 = saved_at.size() > 10 && (saved_at[10] == 'T' || saved_at[10] == 't');
    const auto instant = rfc3339 ? base::parse_timestamp(saved_at) : std::nullopt;
    if (!instant) return saved_at;
    // Floor drops the seconds, so 14:05:59 reads 14:05 and never the next minute.
    const auto local = std::chrono::floor<std::chrono::minutes>(zone.to_local(*instant));
    return date::format("%H:%M", local);
}

// The payment a delivery makes from a drawer: the voucher it becomes.
struct Payment {
    double amount = 0;
    std::string cash_shift_id;
    std::string staff_id;
    std::string status;
    std::string voucher_id;
};

// The outcome of the write transaction: saved, or the id was taken between
// the first look-up and the insert.
enum class Written { saved, id_taken };

}  // namespace

// Brings the accepted spellings of a UUID to one form, lower case with dashes, so a retry that
// spells its id differently still finds the saved row. Accepted are the dashed form, plain, in
// braces or after "urn:uuid:", and 32 bare hex digits. The version and variant digits are not
// checked.
std::optional<std::string> normalise_receipt_id(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    std::string hex;
    if (body.size() == 36) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // One test catches both mistakes: a dash missing from its place and a dash anywhere
            // else.
            if (dash_place != (body[i] == '-')) return std::nullopt;
            if (!dash_place) hex.push_back(body[i]);
        }
    } else if (body.size() == 32 && text.size() == 32) {
        // Bare digits count only when they are the whole text; after "urn:uuid:" the text is 41
        // long and is refused.
        hex = std::string(body);
    } else {
        return std::nullopt;
    }
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const int v = hex_value(hex[i]);
        if (v < 0) return std::nullopt;
        // Here i counts hex digits, not characters of the dashed text, so the dashes fall before
        // digits 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back("0123456789abcdef"[v]);
    }
    return out;
}

// Has three outcomes: none when this business has no receipt under the id, a conflict when the
// receipt belongs to another of its outlets, and otherwise the saved delivery. The receipt id must
// already be in the normalised form, since it is looked up as given.
std::expected<std::optional<SavedSupplierReceipt>, Error> load_saved_supplier_receipt(db::Connection& conn,
                                                                                      std::string_view business_id,
                                                                                      std::string_view outlet_id,
                                                                                      std::string_view receipt_id) {
    auto row = store::receipt_row(conn, receipt_id, business_id);
    if (!row) return db_failure(row);
    if (!*row) return std::nullopt;
    const SupplierReceiptRow& r = **row;
    if (r.outlet_id != outlet_id) return std::unexpected(Error::conflict(kIdUsed));
    auto lines = store::receipt_lines(conn, receipt_id);
    if (!lines) return db_failure(lines);

    SavedSupplierReceipt saved;
    // Without a voucher paid_amount stays empty, which supplier_line_matches reads as nothing
    // having been paid.
    if (r.petty_cash_transaction_id) {
        auto amount = store::voucher_amount(conn, *r.petty_cash_transaction_id);
        if (!amount) return db_failure(amount);
        saved.paid_amount = *amount;
    }
    saved.supplier_id = r.supplier_id;
    saved.saved_at = r.created_at;
    saved.slip_total = r.slip_total;

    nlohmann::json entries = nlohmann::json::array();
    std::int64_t price_changes = 0;
    for (const SavedReceiptLineRow& line : *lines) {
        // Each row is kept twice: in lines with its exact numbers, for comparing a retry, and in
        // entries as JSON for the answer.
        saved.lines.push_back({line.item_id, line.quantity_change, line.unit_cost});
        entries.push_back({{"item_id", line.item_id},
                           {"name", line.item_name},
                           {"quantity", number_or_null(line.quantity_change)},
                           {"unit_cost", number_or_null(line.unit_cost)}});
        // The flag was stored with the movement when the delivery was saved, so later changes to
        // the cost list do not alter this count.
        if (line.price_changed) ++price_changes;
    }
    // New saves and retries both answer with this summary, built from stored rows instead of the
    // request. The voucher id is wrapped as JSON in both arms because a conditional expression
    // needs one common type.
    saved.summary = {{"business_date", r.business_date},
                     {"id", receipt_id},
                     {"items", lines->size()},
                     {"lines", std::move(entries)},
                     {"petty_cash_transaction_id", r.petty_cash_transaction_id
                                                       ? nlohmann::json(*r.petty_cash_transaction_id)
                                                       : nlohmann::json(nullptr)},
                     {"price_changes", price_changes},
                     {"saved_at", r.created_at},
                     {"slip_total", number_or_null(r.slip_total)},
                     {"supplier_id", r.supplier_id}};
    return saved;
}

// Decides whether a request is the same delivery as the saved one: supplier, lines, slip total and
// amount paid. The order of the lines does not matter. The unit of a line and the cash shift are
// not compared, so a retry that differs only in those still counts as the same.
bool supplier_line_matches(const SavedSupplierReceipt& saved, const CreateSupplierReceiptRequest& request) {
    if (request.supplier_id != saved.supplier_id) return false;
    std::vector<const ReceiptLine*> lines;
    lines.reserve(request.lines.size());
    for (const ReceiptLine& line : request.lines) lines.push_back(&line);
    // Pointers are sorted, so the request keeps its own order and no line is copied. The pairwise
    // comparison below needs the saved lines in item id order as well.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const ReceiptLine* a, const ReceiptLine* b) { return a->item_id < b->item_id; });
    if (lines.size() != saved.lines.size()) return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ReceiptLine& asked = *lines[i];
        const SavedLine& had = saved.lines[i];
        if (asked.item_id != had.item_id || !cash_shifts::same_money(asked.quantity, had.quantity)) return false;
        // A price on one side only is a change; two missing prices are equal. This test also
        // guards the dereferences on the next line.
        if (asked.unit_cost.has_value() != had.unit_cost.has_value()) return false;
        if (asked.unit_cost && !cash_shifts::same_money(*asked.unit_cost, *had.unit_cost)) return false;
    }
    // A request without a slip total is given the sum of its lines, as checked_slip_total did on
    // the first save. If a line has no price there is no sum, and the request does not match.
    const std::optional<double> slip = request.slip_total ? request.slip_total : priced_sum(request.lines);
    if (!slip || !cash_shifts::same_money(*slip, saved.slip_total)) return false;
    if (request.paid_now && *request.paid_now > 0)
        return saved.paid_amount && cash_shifts::same_money(*request.paid_now, *saved.paid_amount);
    // No payment, or a payment of zero, matches only a receipt saved without a voucher.
    return !saved.paid_amount;
}

std::expected<Replayed, Error> replay_saved_receipt(db::Connection& conn, const SavedSupplierReceipt& saved,
                                                    const CreateSupplierReceiptRequest& request,
                                                    std::string_view business_id, std::string_view outlet_id) {
    // The same delivery again is a success with status 200 and writes nothing.
    if (supplier_line_matches(saved, request)) return Replayed{200, saved.summary};
    auto zone = time::outlet_timezone(conn, outlet_id, business_id);
    if (!zone) return db_failure(zone);
    // The till gets the saved delivery along with the refusal. create_supplier_receipt looks for
    // the key "receipt" to remove prices from it, so a new name here must be changed there too, or
    // the prices would reach callers who may not see them.
    return std::unexpected(
        Error::conflict("This delivery was already saved at " + local_clock_time(*zone, saved.saved_at) +
                        ". Your change was not saved. If more arrived, enter only the extra as a new delivery; to "
                        "correct the saved amount, use Count.")
            .with("code", "receipt_already_saved")
            .with("receipt", saved.summary));
}

namespace {

// Looks the id up on a pooled connection: the saved receipt's answer, or
// none when nothing is saved under it.
std::expected<std::optional<Replayed>, Error> answer_from_saved(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view outlet_id, std::string_view id,
                                                                const CreateSupplierReceiptRequest& request) {
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto saved = load_saved_supplier_receipt(**conn, caller.business_id, outlet_id, id);
    if (!saved) return std::unexpected(std::move(saved.error()));
    // None means the id is free as far as this business can see, and the caller goes on to save. A
    // saved receipt that differs from the request comes back as an error, not as none.
    if (!*saved) return std::nullopt;
    auto replayed = replay_saved_receipt(**conn, **saved, request, caller.business_id, outlet_id);
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    return std::move(*replayed);
}

// The checks of the request that need no database, in the order the till's
// staff should hear of them.
std::expected<double, Error> checked_slip_total(const CreateSupplierReceiptRequest& request) {
    // Returns the total to store. The lines are checked in the order sent and the first problem
    // found is the one reported.
    if (request.lines.empty()) return std::unexpected(Error::invalid("Enter at least one item that arrived"));
    std::unordered_set<std::string_view> items;
    for (const ReceiptLine& line : request.lines) {
        // Written as "not greater than zero" so that NaN, for which each comparison is false, is
        // refused along with zero and negative quantities.
        if (!(line.quantity > 0) || !std::isfinite(line.quantity))
            return std::unexpected(Error::invalid("Each quantity received must be more than zero"));
        if (line.unit_cost && !zero_or_more(*line.unit_cost))
            return std::unexpected(Error::invalid("A price must be zero or more"));
        // The set holds views into the request's own lines, which outlive it. One line per item
        // also lets supplier_line_matches pair the lines by item id without ambiguity.
        if (!items.insert(line.item_id).second)
            return std::unexpected(Error::invalid("An item is listed twice on this delivery"));
    }
    if (request.slip_total) {
        if (!zero_or_more(*request.slip_total))
            return std::unexpected(Error::invalid("The slip total must be zero or more"));
        // The supplier's figure is stored even when it differs from the sum of the lines, and a
        // total of zero is accepted.
        return *request.slip_total;
    }
    auto sum = priced_sum(request.lines);
    if (!sum) return std::unexpected(Error::invalid("Enter the slip total: some items have no price"));
    return *sum;
}

std::expected<void, Error> check_payment_request(double amount, const access::Claims& caller) {
    if (!(amount > 0) || !std::isfinite(amount))
        return std::unexpected(Error::invalid("The amount paid must be more than zero"));
    // Either permission is enough, taken from the caller's role together with their own
    // permissions.
    const auto rights = access::effective_permissions(caller.role, caller.permissions);
    if (!rights.contains("cash_shifts:operate") && !rights.contains("accounting:manage"))
        return std::unexpected(Error{Error::Kind::forbidden, "You may not pay from the drawer"});
    return {};
}

// The drawer and the voucher of a payment, on the save's transaction.
std::expected<Payment, Error> prepare_payment(db::Connection& conn, const access::Claims& caller,
                                              std::string_view outlet_id, const CreateSupplierReceiptRequest& request) {
    Payment payment;
    // The caller must have checked that paid_now is set; write_receipt comes here only when the
    // save is paying, which implies it.
    payment.amount = *request.paid_now;
    if (!request.cash_shift_id || request.cash_shift_id->empty()) return std::unexpected(Error::conflict(kNoDrawer));
    payment.cash_shift_id = *request.cash_shift_id;

    // The voucher names a staff member (a staff token's own row, or the row
    // linked to an owner's account), as every drawer voucher does.
    auto staff = cash_shifts::staff_id_for_subject(conn, caller.business_id, caller.sub);
    if (!staff) return db_failure(staff);
    if (!*staff) return std::unexpected(Error::invalid(kNoStaffLink));
    payment.staff_id = std::move(**staff);

    auto settings_text = store::outlet_settings(conn, outlet_id, caller.business_id);
    if (!settings_text) return db_failure(settings_text);
    // The earlier outlet checks have passed by now, so missing settings are reported as a database
    // error and not as a mistake in the request.
    if (!*settings_text) return std::unexpected(Error::database(db::DbError::row_not_found()));
    // Settings that do not parse hold no approval limit.
    const nlohmann::json settings = nlohmann::json::parse(**settings_text, nullptr, false);
    payment.status = std::string(cash_shifts::petty_cash_approval_status(
        settings.is_discarded() ? nlohmann::json::object() : settings, petty_cash::kCashOut, payment.amount));
    // The id is made before either row exists because the receipt row, written first, already
    // names its voucher.
    payment.voucher_id = base::new_uuid_v4();
    return payment;
}

// Holds references and views into save_supplier_receipt's arguments and locals, so it must not
// outlive that call. It is filled by position there, so the order of the fields matters. now is
// now_time as text, which gives the receipt, voucher and movements of one save the same instant.
struct SaveContext {
    const access::Claims& caller;
    std::string_view outlet_id;
    const CreateSupplierReceiptRequest& request;
    std::string_view receipt_id;
    double slip_total = 0;
    bool paying = false;
    base::SystemTime now_time;
    std::string now;
};

// The write transaction (everything from the outlet's stock check to the
// last level), on the writer's connection.
std::expected<Written, Error> write_receipt(db::Connection& conn, SaveContext& c) {
    // Checks and look-ups come first, then the receipt row, which claims the id, and only then the
    // outbox record, voucher and stock. An error returned from any step ends the transaction
    // without a commit.
    const std::string& business_id = c.caller.business_id;
    // Another business's outlet is refused before anything of it is told.
    if (auto refused = inventory::refuse_other_business_outlet(conn, c.outlet_id, business_id))
        return std::unexpected(*refused);
    if (auto refused = inventory::refuse_stock_write_when_cloud(conn, c.outlet_id)) return std::unexpected(*refused);

    auto supplier_name = suppliers::active_supplier_name(conn, c.request.supplier_id, business_id);
    if (!supplier_name) return db_failure(supplier_name);
    if (!*supplier_name) return std::unexpected(Error::invalid("That supplier is not active on this till"));

    // Kept in the order of the request's lines: the movement loop reads items[i] as the item of
    // line i, so no line may be skipped here.
    std::vector<store::ReceivedItem> items;
    items.reserve(c.request.lines.size());
    for (const ReceiptLine& line : c.request.lines) {
        auto item = store::received_item(conn, business_id, c.outlet_id, line.item_id);
        if (!item) return db_failure(item);
        if (!*item) return std::unexpected(Error::invalid("Item " + line.item_id + " is not on this till"));
        items.push_back(std::move(**item));
    }

    auto costs = suppliers::supplier_item_costs(conn, business_id, c.outlet_id, c.request.supplier_id);
    if (!costs) return db_failure(costs);
    // The keys are views into costs, which must stay alive and unchanged until the movement loop
    // is done. If an item were listed twice, emplace would keep the first price.
    std::unordered_map<std::string_view, std::optional<double>> cost_of;
    for (const suppliers::SupplierItemCost& cost : *costs) cost_of.emplace(cost.item_id, cost.cost_price);

    // The business date is worked out from the save's own instant, so it cannot disagree with
    // created_at when the day turns during the save.
    auto business_date = time::current_business_date(conn, c.outlet_id, business_id, c.now_time);
    if (!business_date) return db_failure(business_date);

    // Prepared before the insert because the receipt row stores the voucher id; it stays empty
    // when nothing is paid.
    std::optional<Payment> payment;
    if (c.paying) {
        auto prepared = prepare_payment(conn, c.caller, c.outlet_id, c.request);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        payment = std::move(*prepared);
    }

    auto inserted = store::insert_receipt(
        conn,
        {.id = c.receipt_id,
         .business_id = business_id,
         .outlet_id = c.outlet_id,
         .supplier_id = c.request.supplier_id,
         .business_date = *business_date,
         .slip_total = c.slip_total,
         .petty_cash_transaction_id = payment ? std::optional<std::string_view>(payment->voucher_id) : std::nullopt,
         .entered_by = c.caller.sub,
         .now = c.now});
    if (!inserted) return db_failure(inserted);
    // An id already taken is a result of its own and not an error, so that save_supplier_receipt
    // can look the receipt up again. Nothing after the insert has run yet.
    if (!*inserted) return Written::id_taken;

    // The drawer is checked under the write lock, so two payments from one
    // drawer can never both count on the same cash.
    if (payment) {
        if (auto fits = cash_shifts::ensure_drawer_can_pay(conn, business_id, c.outlet_id, payment->cash_shift_id,
                                                           payment->amount, c.now_time);
            !fits)
            return std::unexpected(std::move(fits.error()));
    }

    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kSupplierReceipt, c.receipt_id,
                                               outbox::Op::kUpsert);
        !r)
        return db_failure(r);

    // The voucher is written only once the drawer check has passed, under the id the receipt row
    // already holds.
    if (payment) {
        petty_cash::PettyCashEntry voucher;
        voucher.id = payment->voucher_id;
        voucher.business_id = business_id;
        voucher.outlet_id = std::string(c.outlet_id);
        voucher.staff_id = payment->staff_id;
        voucher.cash_shift_id = payment->cash_shift_id;
        voucher.transaction_type = std::string(petty_cash::kCashOut);
        voucher.amount = payment->amount;
        voucher.category = "Supplier payment";
        voucher.description = "Paid on delivery: " + **supplier_name;
        voucher.status = payment->status;
        // A voucher within the approval rules is approved in the name of the staff member who
        // pays. With another status both approval fields stay unset.
        if (voucher.status == petty_cash::kApproved) {
            voucher.approved_by = payment->staff_id;
            voucher.approved_at = c.now;
        }
        voucher.transaction_date = c.now;
        voucher.created_at = c.now;
        voucher.updated_at = c.now;
        voucher.supplier_id = c.request.supplier_id;
        if (auto r = petty_cash::record_voucher(conn, voucher); !r) return db_failure(r);
    }

    const std::string notes = "Received from " + **supplier_name;
    for (std::size_t i = 0; i < c.request.lines.size(); ++i) {
        const ReceiptLine& line = c.request.lines[i];
        bool price_changed = false;
        // Set only when the line has a price and the supplier's list has one to compare it with. A
        // line at 42 against a list price of 40 is a change; an unpriced line, or an item not on
        // the list, is not.
        if (auto it = cost_of.find(line.item_id); line.unit_cost && it != cost_of.end() && it->second)
            price_changed = !cash_shifts::same_money(*line.unit_cost, *it->second);

        inventory::StockMovement movement;
        movement.business_id = business_id;
        movement.outlet_id = std::string(c.outlet_id);
        movement.item_id = line.item_id;
        movement.item_name = items[i].name;
        movement.type = "purchase_receipt";
        movement.reference_id = std::string(c.receipt_id);
        movement.reference_type = "supplier_receipt";
        movement.change = line.quantity;
        // The unit sent with the line wins; an absent or empty one falls back to the item's own
        // unit.
        movement.unit = line.unit && !line.unit->empty() ? *line.unit : items[i].unit;
        movement.unit_cost = line.unit_cost;
        movement.notes = notes;
        movement.created_at = c.now;
        movement.level = inventory::LevelWrite::add;
        movement.level_updated_at = c.now;
        movement.records = inventory::StockRecords::level_and_movement;
        movement.supplier_id = c.request.supplier_id;
        movement.entered_by = c.caller.sub;
        movement.price_changed = price_changed;
        // A failure on a later line undoes the movements of the earlier ones too, so stock never
        // holds part of a delivery.
        if (auto moved = inventory::move_stock(conn, movement); !moved) return db_failure(moved);
    }
    return Written::saved;
}

// Goes from cheap to costly: settle the id, look for a saved receipt, check the request, write,
// then read the result back. Expects the outlet to be checked and hidden prices filled in already,
// as create_supplier_receipt does, because a retry is compared with the lines as they stand here.
std::expected<Replayed, Error> save_supplier_receipt(runtime::AppState& state, const access::Claims& caller,
                                                     std::string_view outlet_id,
                                                     const CreateSupplierReceiptRequest& request) {
    std::string receipt_id;
    if (request.id && !request.id->empty()) {
        auto parsed = normalise_receipt_id(*request.id);
        if (!parsed) return std::unexpected(Error::invalid("The receipt id is not a valid id"));
        receipt_id = std::move(*parsed);
    } else {
        // An absent or empty id gets a new one, so the same delivery sent again without an id is
        // saved as a second delivery.
        receipt_id = base::new_uuid_v4();
    }

    // A plain retry is answered without taking the write lock.
    auto saved = answer_from_saved(state, caller, outlet_id, receipt_id, request);
    if (!saved) return std::unexpected(std::move(saved.error()));
    // This returns before the request is checked, so a repeat is judged only against the saved
    // delivery. A changed request under a saved id hears that the delivery was already saved, not
    // what is wrong with its fields.
    if (*saved) return std::move(**saved);

    auto slip_total = checked_slip_total(request);
    if (!slip_total) return std::unexpected(std::move(slip_total.error()));

    // NaN is "not zero" and is refused by the amount check.
    const bool paying = request.paid_now && *request.paid_now != 0;
    // A payment of 0 is treated as none. A negative one, such as -5, is not zero, so it reaches
    // the check and is refused instead of being ignored.
    if (paying) {
        if (auto ok = check_payment_request(*request.paid_now, caller); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    SaveContext context{caller, outlet_id, request, receipt_id, *slip_total, paying, state.clock.now(), {}};
    context.now = base::format_rfc3339_millis(context.now_time);
    // Kept outside the transaction because the error alone does not tell: a missing drawer is a
    // conflict as well, and only a taken id calls for a second look.
    bool id_taken = false;
    auto written = db::run_in_transaction(*state.pool, Error::database,
                                          [&](db::Connection& conn) -> std::expected<void, Error> {
                                              auto outcome = write_receipt(conn, context);
                                              if (!outcome) return std::unexpected(std::move(outcome.error()));
                                              // A taken id rolls the transaction back: nothing
                                              // of this save stays.
                                              id_taken = *outcome == Written::id_taken;
                                              if (id_taken) return std::unexpected(Error::conflict(kIdUsed));
                                              return {};
                                          });
    if (!written) {
        if (!id_taken) return std::unexpected(std::move(written.error()));
        // Saved by a request that committed after our first look, or the id
        // of another business's receipt.
        auto again = answer_from_saved(state, caller, outlet_id, receipt_id, request);
        // If the other request saved the same delivery, this one is answered with 200 as a plain
        // retry; if it saved a different one, the error explains that.
        if (!again) return std::unexpected(std::move(again.error()));
        if (!*again) return std::unexpected(Error::conflict(kIdUsed));
        return std::move(**again);
    }

    // Read back after the commit, through the loader that retries use, so the first answer and a
    // later repeat are built in the same way.
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto stored = load_saved_supplier_receipt(**conn, caller.business_id, outlet_id, receipt_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(Error::internal("the receipt was not found after saving"));
    return Replayed{201, std::move((*stored)->summary)};
}

}  // namespace

// Takes the request by value because it may fill prices into the lines. The outlet and the
// caller's right to see prices are settled first; the save then runs the same way for everyone,
// and prices are removed from the answer at the end.
std::expected<Replayed, Error> create_supplier_receipt(runtime::AppState& state, const access::Claims& caller,
                                                       CreateSupplierReceiptRequest request) {
    auto outlet = inventory::guard_stock_write(state, request.outlet_id, caller.outlet_id);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    auto visibility = suppliers::supplier_price_visibility(state, caller);
    if (!visibility) return std::unexpected(std::move(visibility.error()));

    if (!visibility->view_prices) {
        // Lines of items on the supplier's cost list are priced from it.
        auto costs = suppliers::supplier_cost_map(state, caller.business_id, *outlet, request.supplier_id);
        if (!costs) return std::unexpected(std::move(costs.error()));
        // A retry of a saved delivery keeps the prices it was saved at, even
        // if the cost list changed since.
        if (auto id = request.id ? normalise_receipt_id(*request.id) : std::nullopt) {
            // An id that cannot be parsed is passed over here; save_supplier_receipt refuses it
            // with its own message.
            auto conn = state.pool->acquire();
            if (!conn) return db_failure(conn);
            auto saved = load_saved_supplier_receipt(**conn, caller.business_id, *outlet, *id);
            if (!saved) return std::unexpected(std::move(saved.error()));
            if (*saved) {
                // Say an item was saved at 40 and the list now says 45. Filled in from the list,
                // the retry would carry 45 and be refused as a changed delivery; with the saved
                // price put into the map it carries 40 and matches.
                for (const SavedLine& line : (*saved)->lines) {
                    if (!line.unit_cost) continue;
                    const bool sent_unpriced = std::any_of(request.lines.begin(), request.lines.end(),
                                                           [&](const ReceiptLine& l) {
                                                               return l.item_id == line.item_id && !l.unit_cost;
                                                           });
                    // The first case covers an item that has since left the cost list: it was sent
                    // without a price, so its saved price is added to the map. The second replaces
                    // the current list price with the saved one.
                    if (sent_unpriced || costs->contains(line.item_id)) (*costs)[line.item_id] = *line.unit_cost;
                }
            }
        }
        // Without a slip total, the total would be summed from prices this caller may not see, and
        // the answer still shows it: 400 for a single line of 10 gives away a price of 40.
        if (!request.slip_total && std::any_of(request.lines.begin(), request.lines.end(),
                                               [&](const ReceiptLine& l) { return costs->contains(l.item_id); }))
            return std::unexpected(Error::invalid("Enter the slip total from the supplier's bill"));
        // Has to run before the save, since the comparison with a saved receipt, the stored
        // movements and the price_changed flag all read the prices from these lines.
        suppliers::fill_in_costs(request.lines, *costs);
    }

    auto saved = save_supplier_receipt(state, caller, *outlet, request);
    // Prices can leave by two ways: in the body of a successful answer, or in the saved receipt
    // attached to the "already saved" conflict. Other errors carry no receipt and pass unchanged.
    if (!visibility->view_prices) {
        if (saved) {
            strip_prices(saved->body);
        } else if (auto receipt = saved.error().extra.find("receipt"); receipt != saved.error().extra.end()) {
            strip_prices(*receipt);
        }
    }
    return saved;
}

}  // namespace plivon::goods_receipts
