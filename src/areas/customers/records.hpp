#pragma once
// Customer records of the API.

#include <optional>
#include <string>

#include <boost/describe.hpp>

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

}  // namespace plivon::customers
