#pragma once
// Customer records of the API.

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::customers {

// A customer as every route returns it; `deleted_at` is never shown.
struct Customer {
    std::string id;
    std::string business_id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Customer, (), (id, business_id, name, phone, email, address, created_at, updated_at))

// Body of POST and PUT: a full replacement, an absent field clears its column.
struct CreateCustomerRequest {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
};
BOOST_DESCRIBE_STRUCT(CreateCustomerRequest, (), (name, phone, email, address))

// Query of GET /customers.
struct CustomerSearchParams {
    std::optional<std::string> q;
    std::optional<std::string> phone;
};
BOOST_DESCRIBE_STRUCT(CustomerSearchParams, (), (q, phone))

// A customer as the cloud sends it. The outlet snapshot replaces the stored
// row with it and the pull merges it when it is newer; both take it from one
// converter (sync/cloud_rows). The snapshot fills the id, the business and
// the times; the pull leaves what the row lacked empty (the name too), for
// its checks and the database's.
struct CloudCustomer {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudCustomer,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, phone)
        (std::optional<std::string>, email)
        (std::optional<std::string>, address)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // The snapshot holds live customers.
        {.field = "deleted_at", .replace = common::CloudReplace::clear},
    };
};

}  // namespace plivon::customers
