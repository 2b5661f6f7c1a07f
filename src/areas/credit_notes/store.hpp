#pragma once
// The SQL of credit notes. Every statement keyed by a request value is scoped
// to the caller's business, and every value is bound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/credit_notes/records.hpp"
#include "db/connection.hpp"

namespace plivon::credit_notes::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// What numbers the outlet's credit notes.
struct OutletNumbering {
    std::optional<std::string> credit_note_prefix;
    std::optional<std::string> settings;
    std::string bill_year_mode;
};
BOOST_DESCRIBE_STRUCT(OutletNumbering, (), (credit_note_prefix, settings, bill_year_mode))

Result<std::optional<OutletNumbering>> outlet_numbering(db::Connection& conn, std::string_view outlet_id);

// The highest number of the business that starts with `head` (the longest,
// then the greatest text).
Result<std::optional<std::string>> last_credit_note_number(db::Connection& conn, std::string_view business_id,
                                                           std::string_view head);

// A sold line of the bill: a line that is neither cancelled nor deleted, on
// an order of the bill that is not deleted. Numbers that do not read as
// numbers count as 0 (`unit_mrp` as absent), texts that are not text as
// absent.
struct SoldLine {
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    double unit_price = 0;
    double tax_rate = 0;
    std::optional<std::string> hsn_code;
    std::string unit;
    std::optional<double> unit_mrp;
    bool tax_inclusive = false;
};
BOOST_DESCRIBE_STRUCT(SoldLine, (),
                      (item_id, variant_id, item_name, variant_name, quantity, unit_price, tax_rate, hsn_code, unit,
                       unit_mrp, tax_inclusive))

Result<std::optional<SoldLine>> sold_line(db::Connection& conn, std::string_view order_item_id,
                                          std::string_view bill_id, std::string_view business_id);

// What the bill's credit notes (any status) returned of an item name and
// variant.
Result<double> returned_quantity(db::Connection& conn, std::string_view bill_id, std::string_view item_name,
                                 const std::optional<std::string>& variant_id);

Result<void> insert_credit_note(db::Connection& conn, const CreditNote& note);
Result<void> insert_credit_note_item(db::Connection& conn, const CreditNoteItem& item);

Result<std::optional<CreditNote>> credit_note(db::Connection& conn, std::string_view id, std::string_view business_id);
Result<std::vector<CreditNoteItem>> credit_note_items(db::Connection& conn, std::string_view credit_note_id,
                                                      std::string_view business_id);
Result<std::vector<CreditNote>> list_credit_notes(db::Connection& conn, std::string_view business_id,
                                                  const DateLimitParams& params);

// --- The stock restore ------------------------------------------------------

// A line of the credit note to put back, with its item.
struct RestoreLine {
    std::string id;
    std::string item_id;
    std::optional<std::string> variant_id;
    double quantity = 0;
    std::string item_name;
    std::string item_unit;
};
BOOST_DESCRIBE_STRUCT(RestoreLine, (), (id, item_id, variant_id, quantity, item_name, item_unit))

Result<std::vector<RestoreLine>> restore_lines(db::Connection& conn, std::string_view credit_note_id,
                                               std::string_view business_id);
// Whether the line already has its "sales_return" movement.
Result<bool> line_restored(db::Connection& conn, std::string_view credit_note_item_id);

// --- The journal ---------------------------------------------------------------

Result<std::int64_t> account_count(db::Connection& conn, std::string_view business_id);
Result<std::optional<std::string>> account_id(db::Connection& conn, std::string_view business_id,
                                              std::string_view code);
Result<void> insert_journal_entry(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view outlet_id, std::string_view entry_date, std::string_view description,
                                  std::string_view credit_note_id);
Result<void> insert_journal_line(db::Connection& conn, std::string_view entry_id, std::string_view account_id,
                                 std::string_view direction, double amount, std::string_view description);

}  // namespace plivon::credit_notes::store
