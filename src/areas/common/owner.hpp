#pragma once
// Whose row an id from a request names. Ids are unique across every
// business, so an id names a row of the caller's business, a row of another
// business, or nothing at all. A request may point the caller's rows only at
// the caller's own: each area answers for its tables through one helper of
// its service (catalogue::item_owner, customers::customer_owner, ...), and
// the route decides what an id that names nothing means there.
//
//   auto owner = customers::customer_owner(conn, *body.customer_id, caller.business_id);
//   if (!owner) return common::Error::database(owner.error());
//   if (*owner != common::Owner::caller) return not_found("Customer not found");

#include <expected>
#include <optional>

namespace plivon::common {

enum class Owner { caller, other, none };

// The answer of "SELECT business_id = ? FROM <table> WHERE id = ?": no row
// is none, true the caller's, false another business's.
inline Owner owner_from(const std::optional<bool>& same_business) {
    if (!same_business) return Owner::none;
    return *same_business ? Owner::caller : Owner::other;
}

// The same over the query's result; its error passes through.
template <typename E>
std::expected<Owner, E> owner_from(const std::expected<std::optional<bool>, E>& answer) {
    if (!answer) return std::unexpected(answer.error());
    return owner_from(*answer);
}

}  // namespace plivon::common
