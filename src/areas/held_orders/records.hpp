#pragma once
// Held orders: carts a till parks with its Hold button. The stored row, the
// view a caller gets of it, and the bodies of the hold, resume and clear
// routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon::held_orders {

// Every time below is "%Y-%m-%dT%H:%M:%S.mmmZ" text written by this server,
// so times compare as text.
struct HeldOrder {
    std::string id;
    std::string outlet_id;
    std::optional<std::string> customer_id;
    std::string customer_name;
    std::string cart;  // JSON text of an array
    std::optional<std::string> held_by;
    std::optional<std::string> held_by_name;
    std::string held_at;
    std::string keeps_stock_until;
    std::optional<std::string> released_at;
    std::optional<std::string> released_by_name;
    std::optional<std::string> resumed_at;
    std::optional<std::string> resumed_by;
    std::optional<std::string> resume_key;
    std::optional<std::string> resume_short;
};
BOOST_DESCRIBE_STRUCT(HeldOrder, (),
                      (id, outlet_id, customer_id, customer_name, cart, held_by, held_by_name, held_at,
                       keeps_stock_until, released_at, released_by_name, resumed_at, resumed_by, resume_key,
                       resume_short))

// A hold as one caller sees it at one moment.
struct HeldOrderView {
    std::string id;
    std::optional<std::string> customer_id;
    std::string customer_name;
    nlohmann::json cart;
    std::optional<std::string> held_by;
    std::optional<std::string> held_by_name;
    std::string held_at;
    std::string keeps_stock_until;
    std::optional<std::string> released_at;
    std::optional<std::string> released_by_name;
    bool keeps_stock = false;
    std::int64_t seconds_left = 0;
    bool mine = false;
    bool can_release = false;
    bool can_discard = false;
};
BOOST_DESCRIBE_STRUCT(HeldOrderView, (),
                      (id, customer_id, customer_name, cart, held_by, held_by_name, held_at, keeps_stock_until,
                       released_at, released_by_name, keeps_stock, seconds_left, mine, can_release, can_discard))

// POST /held-orders.
struct HoldRequest {
    std::optional<std::string> id;
    std::optional<std::string> customer_id;
    std::string customer_name;
    nlohmann::json cart;
    std::optional<std::string> held_at;
};
BOOST_DESCRIBE_STRUCT(HoldRequest, (), (id, customer_id, customer_name, cart, held_at))

// An item the resumed cart holds more of than can be sold now.
struct ShortLine {
    std::string item_id;
    std::optional<std::string> name;
    double held = 0.0;
    double can_sell = 0.0;
};
BOOST_DESCRIBE_STRUCT(ShortLine, (), (item_id, name, held, can_sell))

// POST /held-orders/:id/resume (the body is optional).
struct ResumeRequest {
    bool accept_short = false;
    std::optional<std::string> resume_key;

    static constexpr std::array<std::string_view, 1> json_defaulted{"accept_short"};
};
BOOST_DESCRIBE_STRUCT(ResumeRequest, (), (accept_short, resume_key))

struct ResumeResponse {
    bool resumed = false;
    HeldOrderView held_order;
    std::vector<ShortLine> short_;
    std::optional<std::string> stopped_keeping_stock_at;

    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"stopped_keeping_stock_at"};
};
BOOST_DESCRIBE_STRUCT(ResumeResponse, (), (resumed, held_order, short_, stopped_keeping_stock_at))

// POST /held-orders/clear (the body is optional).
struct ClearRequest {
    bool confirm = false;
    std::vector<std::string> ids;

    static constexpr std::array<std::string_view, 2> json_defaulted{"confirm", "ids"};
};
BOOST_DESCRIBE_STRUCT(ClearRequest, (), (confirm, ids))

struct ClearReply {
    std::int64_t cleared = 0;
};
BOOST_DESCRIBE_STRUCT(ClearReply, (), (cleared))

}  // namespace plivon::held_orders
