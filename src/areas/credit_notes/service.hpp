#pragma once
// Credit notes: a sales return against a paid bill. Issuing one numbers it
// in the outlet's credit-note series, prices each returned line from the
// bill's order line (the bill's discount spread over the line, the tax split
// into CGST and SGST halves), stores it with its lines, puts the returned
// stock back and books the refund in the journal, all in one transaction.
// The bill, its payments and its orders stay as they are.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/credit_notes/records.hpp"
#include "base/clock.hpp"
#include "db/connection.hpp"
#include "runtime/app_state.hpp"

namespace plivon::credit_notes {

// --- Amounts -----------------------------------------------------------------

// Tax halves as stored: CGST is half the tax in paise, SGST the rest of the
// tax rounded to paise. 0.125 gives 0.06 and 0.07.
struct TaxSplit {
    double cgst = 0;
    double sgst = 0;
};
TaxSplit split_tax(double tax);

// One returned line priced from its order line.
struct ReturnedLinePrice {
    double unit_price = 0;  // after the bill's discount share
    double taxable = 0;
    double tax = 0;
    TaxSplit halves;
    double item_total = 0;  // taxable + tax, not rounded
};
ReturnedLinePrice price_returned_line(double unit_price, double discount_share, double quantity, double tax_rate,
                                      bool tax_inclusive);

// --- Steps of the issue, on the issuing transaction --------------------------

// Puts back the stock of every line of the credit note that has no
// "sales_return" movement yet: the ingredients of the item's recipe (yield
// and unit applied), or the item itself. Only stock the outlet keeps a level
// for changes.
std::expected<void, db::DbError> restore_credit_note_stock(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view credit_note_id,
                                                           const base::Clock& clock);

struct JournalPosting {
    std::string business_id;
    std::string bill_number;
    std::string outlet_id;
    std::string business_date;
    std::string refund_type;
    std::string credit_note_id;
    std::string credit_note_number;
    double subtotal = 0;
    double total_tax_amount = 0;
    double total_amount = 0;
};

// One balanced journal entry for the refund: credit the refund account
// (1010 for cash, 1030 otherwise) with the total, debit sales (4010) with
// the taxable value and tax (2200) with the tax, and post the round-off to
// sales so that debits equal credits. A business without a chart of
// accounts, or without one of the accounts the entry needs, gets no entry.
// A database failure is returned.
std::expected<void, db::DbError> post_credit_note_journal(db::Connection& conn, const JournalPosting& posting);

// --- Routes ------------------------------------------------------------------

std::expected<CreditNoteWithItems, common::Error> create_credit_note(runtime::AppState& state,
                                                                     const access::Claims& caller,
                                                                     const CreateCreditNoteRequest& request);
std::expected<std::vector<CreditNote>, common::Error> list_credit_notes(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const DateLimitParams& params);
std::expected<CreditNoteWithItems, common::Error> get_credit_note(runtime::AppState& state,
                                                                  const access::Claims& caller, std::string_view id);

}  // namespace plivon::credit_notes
