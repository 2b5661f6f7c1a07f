#pragma once
// Row records that several routes and one desktop command read, and the
// JSON objects their replies carry.
//
// Rows decode strictly by column name (see db/connection.hpp): a missing
// column, NULL in a field that is not optional, a value of another storage
// class or an integer outside its field's range fails the whole query.
// Replies write every key, in field order, with null for an absent value.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::common {

// An outlet's id and name ("SELECT id, name FROM outlets").
struct IdNameRow {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(IdNameRow, (), (id, name))

// One row of `loyalty_transactions`; the query aliases `type` as
// `transaction_type`.
struct LoyaltyTransaction {
    std::string id;
    std::string business_id;
    std::string account_id;
    std::string customer_id;
    std::optional<std::string> bill_id;
    std::optional<std::string> order_id;
    std::string transaction_type;
    std::int32_t points = 0;
    std::int32_t balance_after = 0;
    std::optional<std::string> notes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(LoyaltyTransaction, (),
                      (id, business_id, account_id, customer_id, bill_id, order_id, transaction_type, points,
                       balance_after, notes, created_at))

// An open business session of an earlier business date.
struct StaleShift {
    std::string id;
    std::string business_date;
    std::string opened_at;
};
BOOST_DESCRIBE_STRUCT(StaleShift, (), (id, business_date, opened_at))

// The staff member behind an open drawer; both null when the member no
// longer exists.
struct StaffNameCode {
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
};
BOOST_DESCRIBE_STRUCT(StaffNameCode, (), (staff_name, staff_code))

// Sales of one item (id "custom" for lines without an item).
struct ItemSales {
    std::string id;
    std::string name;
    std::string category;
    double quantity = 0;
    double total_amount = 0;
};
BOOST_DESCRIBE_STRUCT(ItemSales, (), (id, name, category, quantity, total_amount))

// The reply object of an item's sales: the five fields, then the same values
// under the names the dashboard uses.
struct ItemSalesItem {
    std::string id;
    std::string name;
    std::string category;
    double quantity = 0;
    double total_amount = 0;
    std::string item_id;
    std::string item_name;
    std::string category_name;
    double quantity_sold = 0;
    double total_revenue = 0;
};
BOOST_DESCRIBE_STRUCT(ItemSalesItem, (),
                      (id, name, category, quantity, total_amount, item_id, item_name, category_name, quantity_sold,
                       total_revenue))

inline ItemSalesItem item_sales_item(const ItemSales& s) {
    return ItemSalesItem{s.id, s.name, s.category, s.quantity, s.total_amount,
                         s.id, s.name, s.category, s.quantity, s.total_amount};
}

}  // namespace plivon::common
