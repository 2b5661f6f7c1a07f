/*
 * Carries out the coupon operations between the routes and the store. Reads take a pooled
 * connection; writes run in one transaction that changes the rows, records the change in the
 * outbox and commits, and only then publish a live event, so listeners are not told of work that
 * was not kept. Lookups pass the caller's business id to the store. Checking a coupon and
 * redeeming it are separate calls that share the discount calculation, and PUT bodies become a
 * typed patch before they reach the update.
 */
#include "areas/coupons/service.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/owner.hpp"
#include "areas/coupons/records.hpp"
#include "areas/coupons/store.hpp"
#include "areas/customers/service.hpp"
#include "areas/orders/service.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"

namespace plivon::coupons {

namespace {

Error db_failure(const db::DbError& e) { return Error::database(e); }
Error not_found() { return Error::not_found("Coupon not found"); }

// Builds the answer for a coupon that does not qualify. It is a successful result of
// validate_coupon, not an Error, so the client gets the reason and, where one was found, the
// coupon.
CouponValidation refused(std::optional<Coupon> coupon, std::string message) {
    return CouponValidation{false, std::move(coupon), 0.0, std::move(message)};
}

// --- reading a PUT body ------------------------------------------------------

std::string wrong_type(std::string_view key, std::string_view expected) {
    return std::string(key) + ": invalid type, expected " + std::string(expected);
}

// Checks the JSON type and stores the value; an empty return means success, a text is the problem.
// There is no general body, so a patch field of a new type needs its own specialization.
template <class T>
std::optional<std::string> take(const nlohmann::json& value, std::string_view key, T& out);

template <>
std::optional<std::string> take(const nlohmann::json& value, std::string_view key, std::string& out) {
    if (!value.is_string()) return wrong_type(key, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

template <>
std::optional<std::string> take(const nlohmann::json& value, std::string_view key, double& out) {
    // Whole numbers are accepted too, so 10 reads as 10.0; the string "10" is refused.
    if (!value.is_number()) return wrong_type(key, "f64");
    out = value.get<double>();
    return std::nullopt;
}

template <>
std::optional<std::string> take(const nlohmann::json& value, std::string_view key, bool& out) {
    if (!value.is_boolean()) return wrong_type(key, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
}

// Accepts whole numbers that fit 32 bits: 2147483647 passes, 2147483648 is refused. A number
// written with a fraction, even 5.0, is stored as floating point by the JSON library and is
// refused as well.
template <>
std::optional<std::string> take(const nlohmann::json& value, std::string_view key, std::int32_t& out) {
    // Must come before the signed test, which also holds for unsigned values: a number above the
    // 64-bit signed maximum would change its value when read as signed and could slip through the
    // range check.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return wrong_type(key, "i32");
        out = static_cast<std::int32_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            return wrong_type(key, "i32");
        }
        out = static_cast<std::int32_t>(v);
        return std::nullopt;
    }
    return wrong_type(key, "i32");
}

// A column that may not be NULL: null or absent leaves it unchanged.
template <class T>
std::optional<std::string> read_required(const nlohmann::json& body, std::string_view key, std::optional<T>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    // Read into a local first, so that out stays unset when the type is wrong.
    T value{};
    if (auto problem = take(*it, key, value)) return problem;
    out = std::move(value);
    return std::nullopt;
}

// A nullable column: absent leaves it, null clears it.
template <class T>
std::optional<std::string> read_nullable(const nlohmann::json& body, std::string_view key,
                                         std::optional<std::optional<T>>& out) {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_null()) {
        // The typed empty value sets the outer optional and leaves the inner one empty. Assigning
        // std::nullopt would empty the outer one and turn "clear this column" into "leave it".
        out = std::optional<T>{};
        return std::nullopt;
    }
    T value{};
    if (auto problem = take(*it, key, value)) return problem;
    out = std::optional<T>{std::move(value)};
    return std::nullopt;
}

// A coupon takes money off; one below zero would add to the bill.
std::optional<Error> check_discount_value(double value) {
    // Written as >= 0 so that NaN, for which every comparison is false, is refused as well; zero
    // passes.
    if (value >= 0) return std::nullopt;
    return Error::invalid("Discount value cannot be negative");
}

}  // namespace

// Turns a PUT body into a patch, or into a text naming the first key that has the wrong type. Keys
// not listed here are ignored. An empty object gives an empty patch, which update_coupon still
// writes and records.
std::expected<UpdateCouponRequest, std::string> read_coupon_patch(const nlohmann::json& body) {
    if (!body.is_object()) return std::unexpected(std::string("invalid type, expected struct UpdateCouponRequest"));
    UpdateCouponRequest p;
    // The braced list runs all the reads, in the order written, before the loop looks at the first
    // result. Several bad keys therefore report the earliest in this list, whatever their order in
    // the body, and the partly filled patch is dropped.
    for (auto problem : {
             read_required(body, "code", p.code),
             read_nullable(body, "description", p.description),
             read_required(body, "discount_type", p.discount_type),
             read_required(body, "discount_value", p.discount_value),
             read_nullable(body, "valid_from", p.valid_from),
             read_nullable(body, "valid_until", p.valid_until),
             read_required(body, "min_order_amount", p.min_order_amount),
             read_nullable(body, "max_uses", p.max_uses),
             read_nullable(body, "per_customer_limit", p.per_customer_limit),
             read_nullable(body, "max_discount_amount", p.max_discount_amount),
             read_required(body, "active", p.active),
         }) {
        if (problem) return std::unexpected(std::move(*problem));
    }
    return p;
}

// The amount a coupon takes off, shared by validate_coupon and apply_coupon so that both calculate
// alike. With "percent", value 10 and an order of 250 the result is 25; a max_discount_amount of
// 20 lowers it to 20. For any other type the stored value is returned as it is.
double coupon_discount(const Coupon& coupon, double order_amount) {
    if (coupon.discount_type == "percent") {
        const double discount = order_amount * (coupon.discount_value / 100.0);
        if (coupon.max_discount_amount && discount > *coupon.max_discount_amount) return *coupon.max_discount_amount;
        return discount;
    }
    return coupon.discount_value;
}

std::string minimum_not_met_message(double min_order_amount) {
    // The shortest fixed-notation text that reads back as the same number.
    char buf[400];
    // Without a precision argument, 100.0 prints as "100" and 99.5 as "99.5". Fixed notation of a
    // double can run past 300 characters, which is why the buffer is so large; the result's error
    // code is not looked at.
    const auto result = std::to_chars(buf, buf + sizeof buf, min_order_amount, std::chars_format::fixed);
    return "Minimum order amount not met: " + std::string(buf, result.ptr);
}

std::expected<std::vector<Coupon>, Error> list_coupons(runtime::AppState& state, const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = list_coupons(conn->get(), caller.business_id);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    return std::move(*rows);
}

std::expected<Coupon, Error> get_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto row = find_coupon(conn->get(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    // The lookup has two layers: the outer one fails on a database error, the inner one is empty
    // when no row matched.
    if (!*row) return std::unexpected(not_found());
    return std::move(**row);
}

// Stores a new coupon under a fresh id and returns the row as read back, so the reply shows what
// the database holds, including values the request left out.
std::expected<Coupon, Error> create_coupon(runtime::AppState& state, const access::Claims& caller,
                                           const CreateCouponRequest& body) {
    // Checked before the transaction, so a bad value costs no database work.
    if (auto refused = check_discount_value(body.discount_value)) return std::unexpected(std::move(*refused));
    const std::string id = base::new_uuid_v4();
    std::optional<Coupon> created;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        if (auto ok = insert_coupon(tx->conn(), id, caller.business_id, body); !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        // Recorded on the same transaction as the row: either both are kept or neither is.
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCoupon, id, outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        auto row = find_coupon(tx->conn(), caller.business_id, id);
        if (!row) return std::unexpected(db_failure(row.error()));
        // The row was inserted just above, so its absence is reported as a database failure, not
        // as a 404.
        if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        created = std::move(**row);
    }
    // Sent after the commit and outside the transaction's scope, so a listener that reads at once
    // can find the new row.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return std::move(*created);
}

// Loads the stored coupon, lays the patch over it and writes the whole record back. Reading and
// writing share one transaction, so no other writer's change is overwritten with stale fields in
// between.
std::expected<Coupon, Error> update_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                           const UpdateCouponRequest& patch) {
    if (patch.discount_value) {
        if (auto refused = check_discount_value(*patch.discount_value)) return std::unexpected(std::move(*refused));
    }
    std::optional<Coupon> updated;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        auto current = find_coupon(tx->conn(), caller.business_id, id);
        if (!current) return std::unexpected(db_failure(current.error()));
        if (!*current) return std::unexpected(not_found());
        Coupon c = std::move(**current);
        if (patch.code) c.code = *patch.code;
        // For the nullable fields the patch value is itself an optional, so one sent as null
        // overwrites the stored value with null.
        if (patch.description) c.description = *patch.description;
        if (patch.discount_type) c.discount_type = *patch.discount_type;
        if (patch.discount_value) c.discount_value = *patch.discount_value;
        if (patch.valid_from) c.valid_from = *patch.valid_from;
        if (patch.valid_until) c.valid_until = *patch.valid_until;
        if (patch.min_order_amount) c.min_order_amount = *patch.min_order_amount;
        if (patch.max_uses) c.max_uses = *patch.max_uses;
        if (patch.per_customer_limit) c.per_customer_limit = *patch.per_customer_limit;
        if (patch.max_discount_amount) c.max_discount_amount = *patch.max_discount_amount;
        if (patch.active) c.active = *patch.active;
        const std::string now = base::format_rfc3339_millis(state.clock.now());
        auto changed = write_coupon(tx->conn(), c, now);
        if (!changed) return std::unexpected(db_failure(changed.error()));
        // No row was written, so the function leaves before anything is recorded for the cloud.
        if (*changed == 0) return std::unexpected(not_found());
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCoupon, c.id, outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        // Read again rather than returning c, which still has the updated_at from before the
        // write.
        auto row = find_coupon(tx->conn(), caller.business_id, id);
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(not_found());
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        updated = std::move(**row);
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return std::move(*updated);
}

// Removes the row and records the deletion together, then announces it. A second delete of the
// same id ends in "not found".
std::expected<void, Error> delete_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        auto removed = delete_coupon_row(tx->conn(), caller.business_id, id);
        if (!removed) return std::unexpected(db_failure(removed.error()));
        // Nothing of the caller's business went: no "delete" for the cloud.
        if (*removed == 0) return std::unexpected(not_found());
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCoupon, id, outbox::Op::kDelete);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return {};
}

// Tells whether a code would be accepted for an order amount, and for how much, without writing
// anything. The checks run in a fixed order and the first that fails supplies the message: code,
// start date, end date, minimum amount, usage limit.
std::expected<CouponValidation, Error> validate_coupon(runtime::AppState& state, const access::Claims& caller,
                                                       const ValidateCouponRequest& body) {
    std::optional<Coupon> coupon;
    {
        // This scope ends the use of the connection before the pool is handed to the date lookup
        // below, so one request does not hold a connection while it asks for another.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto row = find_active_by_code(conn->get(), caller.business_id, body.code);
        if (!row) return std::unexpected(db_failure(row.error()));
        coupon = std::move(*row);
    }
    if (!coupon) return refused(std::nullopt, "Invalid coupon code");

    // The business date of the caller's outlet decides, not the calendar date of the clock;
    // without an outlet the lookup gets the business alone.
    auto today = time::current_business_date_pooled(
        *state.pool, caller.outlet_id ? std::optional<std::string_view>(*caller.outlet_id) : std::nullopt,
        caller.business_id, state.clock.now());
    if (!today) return std::unexpected(db_failure(today.error()));

    // Plain text comparison: date-only bounds are inclusive, and a bound with
    // a time part sorts after the bare date of its day.
    if (coupon->valid_from && *today < *coupon->valid_from) return refused(std::move(coupon), "Coupon not yet valid");
    if (coupon->valid_until && *today > *coupon->valid_until) return refused(std::move(coupon), "Coupon expired");
    if (coupon->min_order_amount > body.order_amount) {
        // Built before the coupon is moved into the reply, because the text needs its minimum.
        std::string message = minimum_not_met_message(coupon->min_order_amount);
        return refused(std::move(coupon), std::move(message));
    }
    // With max_uses 5, a used_count of 4 passes and 5 is refused.
    if (coupon->max_uses && coupon->used_count >= *coupon->max_uses) {
        return refused(std::move(coupon), "Coupon usage limit reached");
    }
    // Calculated first, since the next line moves the coupon away.
    const double discount = coupon_discount(*coupon, body.order_amount);
    return CouponValidation{true, std::move(coupon), discount, std::nullopt};
}

namespace {

// The order and customer a redemption names must not be another business's.
// An id that names nothing is kept as sent, as the redemption always did.
std::expected<void, Error> refuse_other_business_ids(db::Connection& conn, std::string_view business_id,
                                                     const ApplyCouponRequest& body) {
    auto order = orders::order_owner(conn, body.order_id, business_id);
    if (!order) return std::unexpected(db_failure(order.error()));
    // The owner check has more outcomes than yes and no; only "other" stops the redemption.
    if (*order == common::Owner::other) return std::unexpected(Error::not_found("Order not found"));
    if (body.customer_id) {
        auto customer = customers::customer_owner(conn, *body.customer_id, business_id);
        if (!customer) return std::unexpected(db_failure(customer.error()));
        if (*customer == common::Owner::other) return std::unexpected(Error::not_found("Customer not found"));
    }
    return {};
}

}  // namespace

// Redeems a coupon for an order: it stores a redemption with its discount, counts the use and
// queues both records for the cloud, all in one transaction. An early return leaves before the
// commit. An unknown code is an Error here, where validate_coupon would answer with valid set to
// false.
std::expected<CouponValidation, Error> apply_coupon(runtime::AppState& state, const access::Claims& caller,
                                                    const ApplyCouponRequest& body) {
    CouponValidation reply;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        auto row = find_active_by_code(tx->conn(), caller.business_id, body.code);
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(Error::invalid("Invalid coupon"));
        if (auto r = refuse_other_business_ids(tx->conn(), caller.business_id, body); !r)
            return std::unexpected(r.error());
        Coupon coupon = std::move(**row);
        // Worked out here from the amount in the request; the same figure is stored and returned.
        const double discount = coupon_discount(coupon, body.order_amount);
        const std::string redemption_id = base::new_uuid_v4();
        if (auto ok = insert_redemption(tx->conn(), redemption_id, caller.business_id, coupon.id, body.order_id,
                                        body.customer_id, discount);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = count_use(tx->conn(), coupon.id); !ok) return std::unexpected(db_failure(ok.error()));
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCouponRedemption, redemption_id,
                                                    outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        // The coupon is recorded besides the redemption because counting the use changed its row
        // too.
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCoupon, coupon.id,
                                                    outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        // The coupon is moved only now, as the calls above still needed its id. The copy returned
        // was read before count_use, so its used_count does not include this redemption.
        reply = CouponValidation{true, std::move(coupon), discount, std::nullopt};
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return reply;
}

// Undoes an order's redemption: deletes its rows and gives the use back to the coupon. It works on
// the caller's connection and neither commits, records in the outbox nor publishes, so those steps
// stay with the caller.
std::expected<void, db::DbError> release_order_coupon(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id, std::string_view coupon_id) {
    auto removed = delete_order_redemptions(conn, order_id, business_id);
    auto given_back = give_back_use(conn, coupon_id);
    // Both statements have run by now; if both failed, the error of the deletion is the one
    // returned.
    if (!removed) return removed;
    return given_back;
}

}  // namespace plivon::coupons
