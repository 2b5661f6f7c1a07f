/*
 * Issues credit notes against paid bills and reads them back. create_credit_note does all its work
 * in one transaction: it checks the bill, mints a number, prices the returned lines, inserts the
 * note and its items with their outbox rows, then restores stock and posts the journal, and
 * commits last. The stock step reads the inserted items back from the database, so it has to
 * follow them. Restoring and posting take a connection and open no transaction of their own, so
 * they rely on the caller's. The list and detail reads are limited to the caller's business.
 */
#include "areas/credit_notes/service.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/common/error.hpp"
#include "areas/credit_notes/records.hpp"
#include "areas/credit_notes/store.hpp"
#include "areas/inventory/service.hpp"
#include "areas/stock_deduction/records.hpp"
#include "areas/stock_deduction/service.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::credit_notes {
namespace {

constexpr std::string_view kCreditNotesServiceTarget = log::target::kCreditNotes;

using outbox::Entity;
using outbox::Op;

// A failed step: 500 {"details": the database's text, "error": what failed}.
common::Error step_failed(std::string_view what, const db::DbError& error) {
    return common::Error::internal(what).with("details", error.text());
}

// The next number of the outlet's credit-note series for a bill. The search
// runs over the whole business, as numbers are unique per business: two
// outlets sharing a prefix never mint the same number.
std::string mint_credit_note_number(db::Connection& conn, std::string_view business_id, const bills::Bill& bill,
                                    base::SystemTime now) {
    // These three defaults stay in force for whatever the outlet does not supply: an outlet
    // without a prefix of its own still numbers with "CN".
    std::string prefix = "CN";
    std::optional<std::string> settings;
    std::string year_mode = "india_fy";
    // An outlet that cannot be read numbers with the defaults.
    if (auto outlet = store::outlet_numbering(conn, bill.outlet_id); outlet && *outlet) {
        if ((*outlet)->credit_note_prefix) prefix = *(*outlet)->credit_note_prefix;
        settings = (*outlet)->settings;
        year_mode = (*outlet)->bill_year_mode;
    }
    const std::int64_t start = bills::start_number_setting(settings, "credit_note_start_number");
    // The year comes from the bill's business date, not from today, so a return issued in a new
    // year against an older bill is numbered in the older bill's series. Only a date that does not
    // parse falls back to the current UTC day.
    const date::year_month_day day = time::parse_calendar_date(bill.business_date)
                                         .value_or(date::year_month_day{date::floor<date::days>(now)});
    const std::string yy = bills::document_number_year(year_mode, static_cast<int>(day.year()),
                                                       static_cast<unsigned>(day.month()));
    // The search text is prefix and year together, so each pair has its own run of numbers. The
    // same prefix and yy must go to next_document_number below, or the number found would belong
    // to another series.
    auto last = store::last_credit_note_number(conn, business_id, prefix + yy);
    // A failed search counts as no earlier number; a clash then fails the insert.
    return bills::next_document_number(prefix, yy, last ? *last : std::nullopt, start);
}

// Running sums over the returned lines, kept unrounded. Rounding each line first would let small
// differences pile up in the note's total.
struct Totals {
    double subtotal = 0;
    double tax = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Amounts

TaxSplit split_tax(double tax) {
    // The first half is rounded and the second is what remains of the rounded tax, so the two add
    // up to the rounded tax instead of drifting by a cent. A tax of 9.034 gives 4.52 (from 4.517)
    // and 9.03 - 4.52 = 4.51.
    const double cgst = base::round_cents(tax * 0.5);
    return {cgst, base::round_cents(tax) - cgst};
}

ReturnedLinePrice price_returned_line(double unit_price, double discount_share, double quantity, double tax_rate,
                                      bool tax_inclusive) {
    ReturnedLinePrice out;
    // The bill's discount is spread evenly over its lines by lowering the unit price before tax is
    // worked out. A price of 100 with a share of 0.1 becomes 90, and this reduced price is what
    // the credit note item stores.
    out.unit_price = unit_price * (1.0 - discount_share);
    // An inclusive price already contains the tax, so the tax is taken out of the gross: 2 units
    // at 105 with a 5 % rate give gross 210, tax 5 * 210 / 105 = 10 and taxable 200.
    if (tax_inclusive) {
        const double gross = out.unit_price * quantity;
        out.tax = tax_rate * gross / (tax_rate + 100.0);
        out.taxable = gross - out.tax;
    } else {
        // An exclusive price gets the tax on top: 2 units at 90 with a 5 % rate give taxable 180,
        // tax 9 and an item_total of 189.
        out.taxable = out.unit_price * quantity;
        out.tax = tax_rate * out.taxable / 100.0;
    }
    // Only the halves are rounded to cents. tax, taxable and item_total stay unrounded, and the
    // caller sums the first two into the note's totals.
    out.halves = split_tax(out.tax);
    out.item_total = out.taxable + out.tax;
    return out;
}

// ---------------------------------------------------------------------------
// Stock restore

namespace {

// What a returned line gives back: the item itself, or its recipe's
// ingredients.
struct ReturnTarget {
    std::string item_id;
    std::string item_name;
    // Counted in the unit below: the returned quantity for the item itself, or the converted
    // amount for an ingredient.
    double quantity = 0;
    std::string unit;
};

}  // namespace

std::expected<void, db::DbError> restore_credit_note_stock(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view credit_note_id,
                                                           const base::Clock& clock) {
    // Works from the stored items, so they must already be inserted on this connection. The first
    // failure ends the run and leaves earlier moves in place, for the caller's transaction to
    // undo.
    auto lines = store::restore_lines(conn, credit_note_id, business_id);
    if (!lines) return std::unexpected(std::move(lines.error()));
    for (const store::RestoreLine& line : *lines) {
        auto restored = store::line_restored(conn, line.id);
        if (!restored) return std::unexpected(std::move(restored.error()));
        // A line reported as already restored is skipped, so a second run over the same credit
        // note does not add its stock again.
        if (*restored) continue;

        auto recipe = stock_deduction::recipe_lines(conn, business_id, line.item_id, line.variant_id);
        if (!recipe) return std::unexpected(std::move(recipe.error()));
        std::vector<ReturnTarget> targets;
        // Without a recipe the sold item is itself the stock. With one, only the ingredients are
        // given back and the sold item's own level is not touched.
        if (recipe->empty()) {
            targets.push_back({.item_id = line.item_id,
                               .item_name = line.item_name,
                               .quantity = line.quantity,
                               .unit = line.item_unit});
        }
        for (const stock_deduction::RecipeLine& r : *recipe) {
            // What went into one sold unit before losses: a yield of 75 %
            // means 1/0.75 of the recipe quantity was used up.
            const double used = r.yield_percentage > 0 ? r.quantity / (r.yield_percentage / 100.0) : r.quantity;
            // The recipe amount is per sold unit, so it is multiplied by the returned quantity
            // before conversion towards the ingredient's own unit. A recipe quantity of 150 at 75
            // % yield makes 200 per unit, and 2 returned units make 400 in the recipe's unit. The
            // unit that comes back is kept with the quantity, as the two belong together.
            auto [quantity, unit] = stock_deduction::convert_quantity_unit(used * line.quantity, r.unit,
                                                                           r.ingredient_unit);
            targets.push_back(
                {.item_id = r.ingredient_id, .item_name = r.ingredient_name, .quantity = quantity, .unit = unit});
        }

        for (const ReturnTarget& target : targets) {
            // The level is read again for each target, inside the loop, so that a second target
            // with the same item starts from the level the first one left behind.
            auto level = inventory::stock_level(conn, business_id, outlet_id, target.item_id);
            if (!level) return std::unexpected(std::move(level.error()));
            // Stock the outlet does not keep stays untracked.
            if (!*level) continue;
            const std::string at = base::format_rfc3339_offset(clock.now());
            // The movement refers to the credit note item, not to the note, so each returned line
            // has its own trace in stock. With a level of 12 and 2 given back, before is 12,
            // change is 2 and after is 14. The movement and the level carry the same time stamp.
            auto moved = inventory::move_stock(conn, {.business_id = business_id,
                                                      .outlet_id = std::string(outlet_id),
                                                      .item_id = target.item_id,
                                                      .item_name = target.item_name,
                                                      .type = "sales_return",
                                                      .reference_id = line.id,
                                                      .reference_type = "credit_note_item",
                                                      .change = target.quantity,
                                                      .stated = inventory::StatedLevel::given,
                                                      .before = **level,
                                                      .after = **level + target.quantity,
                                                      .unit = target.unit,
                                                      .created_at = at,
                                                      .level = inventory::LevelWrite::add_to_existing,
                                                      .level_updated_at = at});
            if (!moved) return std::unexpected(std::move(moved.error()));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Journal

std::expected<void, db::DbError> post_credit_note_journal(db::Connection& conn, const JournalPosting& p) {
    // A business without any accounts keeps no books here: posting then ends as a success with
    // nothing written, and the credit note is still issued.
    auto accounts = store::account_count(conn, p.business_id);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    if (*accounts < 1) return {};

    // Cash refunds are credited to account 1010 and every other refund type to 1030, store credit
    // and exchange included.
    const std::string_view refund_code = p.refund_type == RefundType::kCash ? "1010" : "1030";
    auto refund_account = store::account_id(conn, p.business_id, refund_code);
    if (!refund_account) return std::unexpected(std::move(refund_account.error()));
    auto sales_account = store::account_id(conn, p.business_id, "4010");
    if (!sales_account) return std::unexpected(std::move(sales_account.error()));
    auto tax_account = store::account_id(conn, p.business_id, "2200");
    if (!tax_account) return std::unexpected(std::move(tax_account.error()));
    // All accounts are looked up before the first insert, so a missing one means no entry at all
    // and not an entry without lines. This too counts as success and does not stop the return.
    if (!*refund_account || !*sales_account) return {};
    // Without a tax account the tax could not be debited and the entry would
    // not balance: book nothing rather than half.
    const bool has_tax = p.total_tax_amount > 0;
    // The tax account matters only when there is tax to debit; an untaxed return is booked without
    // it.
    if (has_tax && !*tax_account) return {};

    const std::string description = fmt::format("Sales Return - Credit Note {} (Bill {})", p.credit_note_number,
                                                p.bill_number);

    // The entry is inserted first because each line below carries its id. A failure in between
    // returns with the entry already written, so the caller must not commit after an error.
    const std::string entry_id = base::new_uuid_v4();
    if (auto r = store::insert_journal_entry(conn, entry_id, p.business_id, p.outlet_id, p.business_date, description,
                                             p.credit_note_id);
        !r)
        return r;
    // Ties every line to the same entry and description, so the calls below differ only in
    // account, direction and amount.
    auto line = [&](const std::string& account, std::string_view direction, double amount) {
        return store::insert_journal_line(conn, entry_id, account, direction, amount, description);
    };
    // A return reverses a sale: the money paid out is credited, while sales and tax are debited.
    // The credit is the rounded total, but the debits are the unrounded subtotal and tax, and the
    // rounding lines further down close that gap.
    if (auto r = line(**refund_account, "credit", p.total_amount); !r) return r;
    if (auto r = line(**sales_account, "debit", p.subtotal); !r) return r;
    if (has_tax) {
        if (auto r = line(**tax_account, "debit", p.total_tax_amount); !r) return r;
    }
    // The refund is paid in whole units; the rounding difference adjusts
    // sales, so that the entry balances.
    const double round_off = p.total_amount - (p.subtotal + p.total_tax_amount);
    if (round_off > 0) {
        if (auto r = line(**sales_account, "debit", round_off); !r) return r;
    } else if (round_off < 0) {
        if (auto r = line(**sales_account, "credit", -round_off); !r) return r;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Issue

std::expected<CreditNoteWithItems, common::Error> create_credit_note(runtime::AppState& state,
                                                                     const access::Claims& caller,
                                                                     const CreateCreditNoteRequest& request) {
    // The transaction starts before the first read, so the bill, the quantities already returned
    // and the last number are read under the same transaction that writes the note. Every refusal
    // and failure below returns before the commit at the end.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) {
        log::error(kCreditNotesServiceTarget, "Failed to start transaction: {}", tx.error().text());
        return std::unexpected(step_failed("Database error starting transaction", tx.error()));
    }
    db::Connection& conn = tx->conn();

    // The business id goes into the lookup along with the bill id, so the bill has to belong to
    // the caller's business.
    auto found = bills::read_bill_back(conn, request.bill_id, caller.business_id);
    if (!found) {
        log::error(kCreditNotesServiceTarget, "Database error querying bill: {}", found.error().text());
        return std::unexpected(step_failed("Database error querying bill", found.error()));
    }
    if (!*found) {
        log::error(kCreditNotesServiceTarget, "Original bill not found for ID: {}", log::untrusted(request.bill_id));
        return std::unexpected(common::Error::not_found("Original bill not found"));
    }
    const bills::Bill& bill = **found;
    if (bill.status != bills::BillStatus::kPaid) {
        log::error(kCreditNotesServiceTarget, "Cannot issue return: Bill status is '{}' instead of 'paid'",
                   log::untrusted(bill.status));
        return std::unexpected(common::Error::invalid("Cannot issue a credit note against an unpaid bill"));
    }
    // The part of the bill that was discounted, applied to each returned line: a discount of 50 on
    // a subtotal of 500 gives 0.1. A bill with no positive subtotal gets 0, which avoids a
    // division by zero.
    const double discount_share = bill.subtotal > 0 ? bill.discount_amount / bill.subtotal : 0.0;

    const base::SystemTime now = state.clock.now();
    const std::string number = mint_credit_note_number(conn, caller.business_id, bill, now);
    // One reading of the clock serves the number's fallback date and the stamps of the note and
    // all its items, so they agree.
    const std::string stamp = base::format_rfc3339_offset(now);
    // The id is made before the loop because the items refer to it before the note itself is
    // inserted.
    const std::string id = base::new_uuid_v4();

    std::vector<CreditNoteItem> items;
    items.reserve(request.items.size());
    Totals totals;
    // Holds views into the request's strings, not copies. That works because the request is const
    // and outlives the set.
    std::set<std::string_view> named;
    for (const CreateCreditNoteItemRequest& wanted : request.items) {
        // Each line is checked against what earlier credit notes returned;
        // naming it twice in one request would return it twice.
        if (!named.insert(wanted.order_item_id).second) {
            log::error(kCreditNotesServiceTarget, "Order item named twice in one return: {}",
                       log::untrusted(wanted.order_item_id));
            return std::unexpected(common::Error::invalid("Order item listed more than once: " + wanted.order_item_id));
        }
        // Looked up with the bill and the business as well as the item's id. An id that finds
        // nothing refuses the whole request as invalid, where an unknown bill is answered as not
        // found.
        auto sold = store::sold_line(conn, wanted.order_item_id, bill.id, caller.business_id);
        if (!sold) {
            log::error(kCreditNotesServiceTarget, "Database error fetching order item: {}", sold.error().text());
            return std::unexpected(step_failed("Database error fetching order item", sold.error()));
        }
        if (!*sold) {
            log::error(kCreditNotesServiceTarget, "Order item not found for ID: {}",
                       log::untrusted(wanted.order_item_id));
            return std::unexpected(common::Error::invalid("Order item not found: " + wanted.order_item_id));
        }
        const store::SoldLine& line = **sold;

        auto returned = store::returned_quantity(conn, bill.id, line.item_name, line.variant_id);
        if (!returned) {
            log::error(kCreditNotesServiceTarget, "Database error checking returned quantity: {}",
                       returned.error().text());
            return std::unexpected(step_failed("Database error checking returned quantity", returned.error()));
        }
        // With 3 sold and 1 returned by earlier credit notes, 2 are available: a request for 2
        // passes and one for 3 is refused. One refused line refuses the whole request.
        const double available = line.quantity - *returned;
        if (wanted.quantity > available) {
            log::error(kCreditNotesServiceTarget,
                       "Return quantity validation failed: requested={}, original={}, already_returned={}, item={}",
                       availability::format_quantity(wanted.quantity), availability::format_quantity(line.quantity),
                       availability::format_quantity(*returned), log::untrusted(line.item_name));
            return std::unexpected(
                common::Error::invalid(fmt::format("Returned quantity ({}) exceeds available quantity ({}) for item {}",
                                                   availability::format_quantity(wanted.quantity),
                                                   availability::format_quantity(available), line.item_name)));
        }

        const ReturnedLinePrice price = price_returned_line(line.unit_price, discount_share, wanted.quantity,
                                                            line.tax_rate, line.tax_inclusive);
        // The sums take the unrounded taxable and tax amounts, not item_total, because the note
        // and the journal need the two apart.
        totals.subtotal += price.taxable;
        totals.tax += price.tax;
        // Name, variant, tax rate, unit and the like are copied from the sold line, so the note
        // states what was sold. Only the quantity comes from the request, and the price is the one
        // after discount. Nothing is written until every line has passed.
        items.push_back(CreditNoteItem{.id = base::new_uuid_v4(),
                                       .credit_note_id = id,
                                       .business_id = caller.business_id,
                                       .item_id = line.item_id,
                                       .variant_id = line.variant_id,
                                       .item_name = line.item_name,
                                       .variant_name = line.variant_name,
                                       .quantity = wanted.quantity,
                                       .unit_price = price.unit_price,
                                       .item_total = price.item_total,
                                       .tax_rate = line.tax_rate,
                                       .cgst_amount = price.halves.cgst,
                                       .sgst_amount = price.halves.sgst,
                                       .hsn_code = line.hsn_code,
                                       .unit = line.unit,
                                       .unit_mrp = line.unit_mrp,
                                       .created_at = stamp,
                                       .updated_at = stamp});
    }

    // Rounding to whole units happens once, for the whole note. A raw sum of 189.42 gives a total
    // of 189 and a round_off_amount of -0.42, so that raw plus round-off equals the total.
    const double raw = totals.subtotal + totals.tax;
    const double total = std::round(raw);  // whole units, halves away from zero
    // Split from the summed tax and not added up from the items, so the note's halves can differ
    // from the items' by a cent or so. Two lines with a tax of 0.334 each have a cgst of 0.17,
    // together 0.34, while the note splits 0.668 into 0.33 and 0.34.
    const TaxSplit halves = split_tax(totals.tax);
    // The business date, session and outlet are the bill's, so the return counts on the day of the
    // sale; only the stamps show when it was issued. discount_amount is 0 because the subtotal is
    // already net of the bill's discount.
    CreditNote note{.id = id,
                    .business_id = caller.business_id,
                    .outlet_id = bill.outlet_id,
                    .bill_id = request.bill_id,
                    .credit_note_number = number,
                    .subtotal = totals.subtotal,
                    .discount_amount = 0,
                    .total_tax_amount = totals.tax,
                    .cgst_amount = halves.cgst,
                    .sgst_amount = halves.sgst,
                    .total_amount = total,
                    .round_off_amount = total - raw,
                    .reason = request.reason,
                    .refund_type = request.refund_type,
                    .status = "issued",
                    .created_by_staff_id = caller.sub,
                    .business_date = bill.business_date,
                    .session_id = bill.session_id,
                    .created_at = stamp,
                    .updated_at = stamp,
                    .deleted_at = std::nullopt};

    // The header goes in before the items that carry its id. Its totals are complete by now, as
    // the loop above has priced every line.
    if (auto r = store::insert_credit_note(conn, note); !r) {
        log::error(kCreditNotesServiceTarget, "Failed to insert credit note header: {}", r.error().text());
        return std::unexpected(step_failed("Failed to create credit note record", r.error()));
    }
    for (const CreditNoteItem& item : items) {
        if (auto r = store::insert_credit_note_item(conn, item); !r) {
            log::error(kCreditNotesServiceTarget, "Failed to insert credit note item: {}", r.error().text());
            return std::unexpected(step_failed("Failed to create credit note item record", r.error()));
        }
        // The outbox row is written on the same connection as the item, so both are committed
        // together or not at all.
        if (auto r = outbox::record_sync_operation(conn, Entity::kCreditNoteItem, item.id, Op::kUpsert); !r) {
            log::error(kCreditNotesServiceTarget, "Failed to record sync operation for item: {}", r.error().text());
            return std::unexpected(step_failed("Failed to record sync operation", r.error()));
        }
    }
    if (auto r = outbox::record_sync_operation(conn, Entity::kCreditNote, id, Op::kUpsert); !r)
        return std::unexpected(step_failed("Failed to record sync operation", r.error()));

    // Has to come after the item inserts, since it finds its lines by the credit note's id in the
    // database.
    if (auto r = restore_credit_note_stock(conn, caller.business_id, bill.outlet_id, id, state.clock); !r) {
        log::error(kCreditNotesServiceTarget, "Failed to restore inventory for credit note: {}", r.error().text());
        return std::unexpected(step_failed("Failed to restore inventory for the return", r.error()));
    }
    // Takes its amounts from the note, so the journal books exactly the subtotal, tax and total
    // that were stored.
    const JournalPosting posting{.business_id = caller.business_id,
                                 .bill_number = bill.bill_number,
                                 .outlet_id = bill.outlet_id,
                                 .business_date = bill.business_date,
                                 .refund_type = request.refund_type,
                                 .credit_note_id = id,
                                 .credit_note_number = number,
                                 .subtotal = note.subtotal,
                                 .total_tax_amount = note.total_tax_amount,
                                 .total_amount = note.total_amount};
    if (auto r = post_credit_note_journal(conn, posting); !r) {
        log::error(kCreditNotesServiceTarget, "Failed to post journal entry for credit note: {}", r.error().text());
        return std::unexpected(step_failed("Failed to post journal entry", r.error()));
    }

    // The note counts as issued only once this succeeds. A failed commit is returned as an error,
    // so the caller is not shown a note that was not kept.
    if (auto r = tx->commit(); !r) return std::unexpected(step_failed("Failed to commit transaction", r.error()));
    // Built from the values just inserted, without reading them back. Both can be moved from
    // because nothing uses them after the commit.
    return CreditNoteWithItems{std::move(note), std::move(items)};
}

// ---------------------------------------------------------------------------
// Reads

std::expected<std::vector<CreditNote>, common::Error> list_credit_notes(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const DateLimitParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(step_failed("Database error listing credit notes", conn.error()));
    // The first * opens the result of acquire and the second reaches the connection behind the
    // pool's handle.
    auto notes = store::list_credit_notes(**conn, caller.business_id, params);
    if (!notes) return std::unexpected(step_failed("Database error listing credit notes", notes.error()));
    return std::move(*notes);
}

std::expected<CreditNoteWithItems, common::Error> get_credit_note(runtime::AppState& state,
                                                                  const access::Claims& caller, std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(step_failed("Database error fetching credit note", conn.error()));
    auto note = store::credit_note(**conn, id, caller.business_id);
    if (!note) return std::unexpected(step_failed("Database error fetching credit note", note.error()));
    // The lookup includes the business, so an id that exists only in another business gets the
    // same answer as an unknown one.
    if (!*note) return std::unexpected(common::Error::not_found("Credit note not found"));
    // The items are fetched only once the note is known to exist. A note without items yields an
    // empty list, not an error.
    auto items = store::credit_note_items(**conn, id, caller.business_id);
    if (!items) return std::unexpected(step_failed("Database error fetching credit note items", items.error()));
    return CreditNoteWithItems{std::move(**note), std::move(*items)};
}

}  // namespace plivon::credit_notes
