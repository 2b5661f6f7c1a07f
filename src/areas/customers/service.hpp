#pragma once
// The customer directory of a business: search, look-up, create, replace
// and soft delete. Every write records the customer in the outbox in the
// same transaction.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::customers {

using common::Error;

std::expected<std::vector<Customer>, Error> list_customers(runtime::AppState& state, const access::Claims& caller,
                                                           const CustomerSearchParams& params);
std::expected<Customer, Error> get_customer_by_phone(runtime::AppState& state, const access::Claims& caller,
                                                     std::string_view phone);
std::expected<Customer, Error> get_customer(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id);
std::expected<Customer, Error> create_customer(runtime::AppState& state, const access::Claims& caller,
                                               const CreateCustomerRequest& body);
// A caller who is neither owner nor admin and lacks customers:edit_phone may
// not change the stored phone (403).
std::expected<Customer, Error> update_customer(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const CreateCustomerRequest& body);
// Whose customer an id from a request names (removed ones count), on the
// caller's connection; see areas/common/owner.hpp.
std::expected<common::Owner, db::DbError> customer_owner(db::Connection& conn, std::string_view customer_id,
                                                         std::string_view business_id);

std::expected<void, Error> delete_customer(runtime::AppState& state, const access::Claims& caller, std::string_view id);

// The cloud's row, merged on the caller's transaction (outbox/cloud_merge.hpp);
// a row held here by another business is never changed, and nothing is
// recorded in the outbox.
// The pull stores a customer newer than the one held here; the snapshot's
// replaces it, made live, every column in place (a replace would delete the
// old row without its delete triggers, and the search index would keep it).
std::expected<outbox::Merged, db::DbError> merge_cloud_customer(db::Connection& conn, const CloudCustomer& r,
                                                                outbox::MergeMode mode);

}  // namespace plivon::customers
