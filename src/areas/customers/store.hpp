#pragma once
// The SQL of the customer directory. Rows are scoped by business; a removed
// customer keeps its row with `deleted_at` set.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/customers/records.hpp"
#include "db/connection.hpp"

namespace plivon::customers {

// Live customers of the business, by name (bytes; ties in the order of the
// name index), at most 50. A phone (even empty) filters by exact phone; else
// a non-empty q matches name or phone with LIKE '%q%'. A q of three
// characters or more without wildcards is found in two parts, each read in
// the answer's order or bounded by it: the names it starts, from the name
// index, and the rest from the trigram index of the phones and of the names
// past their first character. A q with wildcards is looked up in the trigram
// index of names and phones when it has a run of three characters or more
// between them. The rows are the same as LIKE alone finds.
std::expected<std::vector<Customer>, db::DbError> search_customers(db::Connection& conn, std::string_view business_id,
                                                                   const CustomerSearchParams& params);

// The trigram index's query for the text of a search: each run of three
// characters or more between its wildcards as a phrase, all of them
// required; none when there is no such run (or the text is not UTF-8, or
// holds a NUL).
std::optional<std::string> trigram_query(std::string_view q);

std::expected<std::optional<Customer>, db::DbError> find_live_by_phone(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view phone);
// Removed customers are found too.
std::expected<std::optional<Customer>, db::DbError> find_customer(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id);
// Whether the customer of that id (a removed one too) is of the business;
// none when no customer has it.
std::expected<std::optional<bool>, db::DbError> customer_in_business(db::Connection& conn, std::string_view business_id,
                                                                     std::string_view id);
std::expected<std::optional<std::optional<std::string>>, db::DbError> stored_phone(db::Connection& conn,
                                                                                   std::string_view business_id,
                                                                                   std::string_view id);

std::expected<void, db::DbError> insert_customer(db::Connection& conn, std::string_view id,
                                                 std::string_view business_id, const CreateCustomerRequest& body,
                                                 std::string_view now);
// Rows changed (0 or 1).
std::expected<std::int64_t, db::DbError> replace_customer(db::Connection& conn, std::string_view business_id,
                                                          std::string_view id, const CreateCustomerRequest& body,
                                                          std::string_view now);
std::expected<std::int64_t, db::DbError> mark_customer_deleted(db::Connection& conn, std::string_view business_id,
                                                               std::string_view id, std::string_view now);

}  // namespace plivon::customers
