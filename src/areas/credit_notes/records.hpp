#pragma once
// Credit notes: a numbered sales return against a paid bill, its lines, the
// request that issues one and the filters of the list.
//
// Rows decode strictly by column name; replies write every key in field
// order, with null for an absent value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::credit_notes {

// How the money went back; the table's CHECK holds the same list.
struct RefundType {
    static constexpr std::string_view kCash = "cash";
    static constexpr std::string_view kUpi = "upi";
    static constexpr std::string_view kCard = "card";
    static constexpr std::string_view kStoreCredit = "store_credit";
    static constexpr std::string_view kExchange = "exchange";
};

// One row of `credit_notes`.
struct CreditNote {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string bill_id;
    std::string credit_note_number;
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    double round_off_amount = 0;
    std::string reason;
    std::string refund_type;
    std::string status;
    std::optional<std::string> created_by_staff_id;
    std::string business_date;
    std::optional<std::string> session_id;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
};
BOOST_DESCRIBE_STRUCT(CreditNote, (),
                      (id, business_id, outlet_id, bill_id, credit_note_number, subtotal, discount_amount,
                       total_tax_amount, cgst_amount, sgst_amount, total_amount, round_off_amount, reason, refund_type,
                       status, created_by_staff_id, business_date, session_id, created_at, updated_at, deleted_at))

// One row of `credit_note_items`.
struct CreditNoteItem {
    std::string id;
    std::string credit_note_id;
    std::string business_id;
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    double unit_price = 0;
    double item_total = 0;
    double tax_rate = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    std::optional<std::string> hsn_code;
    std::string unit;
    std::optional<double> unit_mrp;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(CreditNoteItem, (),
                      (id, credit_note_id, business_id, item_id, variant_id, item_name, variant_name, quantity,
                       unit_price, item_total, tax_rate, cgst_amount, sgst_amount, hsn_code, unit, unit_mrp, created_at,
                       updated_at))

// A credit note and its lines, written as one flat object: the credit
// note's keys, then `items`.
struct CreditNoteWithItems : CreditNote {
    std::vector<CreditNoteItem> items;
};
BOOST_DESCRIBE_STRUCT(CreditNoteWithItems, (CreditNote), (items))

// One returned order line.
struct CreateCreditNoteItemRequest {
    std::string order_item_id;
    double quantity = 0;
};
BOOST_DESCRIBE_STRUCT(CreateCreditNoteItemRequest, (), (order_item_id, quantity))

struct CreateCreditNoteRequest {
    std::string bill_id;
    std::string reason;
    std::string refund_type;
    std::vector<CreateCreditNoteItemRequest> items;
};
BOOST_DESCRIBE_STRUCT(CreateCreditNoteRequest, (), (bill_id, reason, refund_type, items))

// Filters of the list: business dates from and to (both inclusive), and a
// row cap.
struct DateLimitParams {
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(DateLimitParams, (), (start_date, end_date, limit))

}  // namespace plivon::credit_notes
