// Resuming a held cart. The hold is marked, not deleted, so that a press of
// Resume whose answer was lost can be asked again (same person, same key,
// within ten minutes) and get the first answer back.

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/common/error.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/held_orders/service.hpp"
#include "areas/held_orders/store.hpp"
#include "audit/audit.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {
namespace {

// The window is counted from the stored resumed_at, and a repeated answer writes nothing, so
// retries don't extend it. At 12:10:00.000 a resume marked at 12:00:00.000 can still be repeated,
// one marked at 11:59:59.999 can't.
constexpr auto kRepeatWindow = std::chrono::seconds(600);

// A key that is empty or over 64 bytes is treated as no key instead of being refused: the resume
// still goes ahead, but it is stored without a key and so can't be repeated.
std::optional<std::string> usable_key(const std::optional<std::string>& key) {
    if (key && !key->empty() && key->size() <= 64) return key;
    return std::nullopt;
}

// The answer an earlier press of Resume got, for a retry of that press.
std::expected<ResumeResponse, common::Error> repeat_resume_answer(const HeldOrder& hold, const access::Claims& caller,
                                                                  const std::optional<std::string>& key,
                                                                  SystemTime now) {
    // A key missing on either side never matches, so two presses without keys don't count as the
    // same press. The times are compared as text, which works because resumed_at was written by
    // the same format_rfc3339_millis.
    const bool same_press = hold.resumed_at && key && hold.resume_key && hold.resumed_by &&
                            *hold.resumed_by == caller.sub && *hold.resume_key == *key &&
                            *hold.resumed_at >= base::format_rfc3339_millis(now - kRepeatWindow);
    // Another person, another key or a late retry gets the same 404 as a hold that doesn't exist.
    if (!same_press) return std::unexpected(held_order_not_found());
    ResumeResponse r;
    r.resumed = true;
    r.held_order = held_order_view(hold, caller, now);
    // The list comes from the text stored with the mark, not from a new stock check, since stock
    // may have moved since then. Text that can't be read leaves the list empty and doesn't fail
    // the answer.
    if (hold.resume_short) {
        if (auto stored = json::read<std::vector<ShortLine>>(*hold.resume_short)) r.short_ = std::move(*stored);
    }
    return r;
}

// The items of a hold that stopped keeping stock and that cannot all be
// sold now, in the order of the cart.
std::expected<std::vector<ShortLine>, common::Error> short_lines(runtime::AppState& state, const access::Claims& caller,
                                                                 const HeldOrder& hold, SystemTime now) {
    // Call this only for a hold that hold_keeps_stock refuses. A hold still keeping stock would be
    // among the held quantities applied below and would count against itself.
    std::vector<ShortLine> out;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    db::Connection& c = conn->get();
    auto lines = store::lines_in_cart_order(c, hold.id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    if (lines->empty()) return out;
    std::vector<std::string> ids;
    ids.reserve(lines->size());
    for (const auto& l : *lines) ids.push_back(l.item_id);

    const std::optional<std::string> outlet = hold.outlet_id;
    // The business day is worked out from now, not from when the cart was held, so a cart resumed
    // on a later day is checked against that later day.
    const std::string date = availability::outlet_business_date_or_default(c, caller.business_id, outlet, now);
    auto map = availability::resolve_item_availability(c, outlet, caller.business_id, date, ids);
    if (!map) return std::unexpected(common::Error::database(map.error()));
    // This hold keeps nothing any more; open orders and other live holds do.
    auto held = availability::held_quantities_for_day(c, caller.business_id, hold.outlet_id, ids, date, now);
    if (!held) return std::unexpected(common::Error::database(held.error()));
    availability::apply_held_quantities(*map, *held);

    for (const auto& line : *lines) {
        // An unknown quantity counts as 0, which can't be short.
        const double in_hold = line.quantity.value_or(0.0);
        // Zero stands for an item that is absent from the map or marked by hand. The mark is
        // tested before oversell_allowed, so an item marked by hand is short even if it may be
        // oversold.
        double can_sell = 0.0;
        const auto it = map->find(line.item_id);
        if (it != map->end() && !it->second.marked_manually) {
            const availability::ItemAvailability& a = it->second;
            if (a.oversell_allowed || !a.available) continue;  // never short
            // Stock below zero is reported as 0: with -2 available and 3 in the hold, the line
            // says held 3, can_sell 0.
            can_sell = std::max(*a.available, 0.0);
        }
        // An exact fit is not short: 3 held against 3 is skipped, 3 against 2 is listed.
        if (!(in_hold > can_sell)) continue;
        auto name = availability::item_name(c, line.item_id, caller.business_id);
        if (!name) return std::unexpected(common::Error::database(name.error()));
        out.push_back({line.item_id, std::move(*name), in_hold, can_sell});
    }
    return out;
}

// Builds the details of the audit row. The short list holds what the person accepted, and is empty
// when the hold still kept its stock or everything could be sold.
nlohmann::json audit_changes(const HeldOrder& hold, const std::vector<ShortLine>& lines) {
    nlohmann::json changes = nlohmann::json::object();
    // Parsing runs with exceptions off, so a cart that isn't valid JSON becomes null and the audit
    // row can still be written.
    auto cart = nlohmann::json::parse(hold.cart, nullptr, false);
    changes["cart"] = cart.is_discarded() ? nlohmann::json(nullptr) : std::move(cart);
    changes["customer_name"] = hold.customer_name;
    changes["held_by_name"] = hold.held_by_name ? nlohmann::json(*hold.held_by_name) : nlohmann::json(nullptr);
    nlohmann::json shorts = nlohmann::json::array();
    for (const ShortLine& l : lines) {
        shorts.push_back({{"can_sell", l.can_sell},
                          {"held", l.held},
                          {"item_id", l.item_id},
                          {"name", l.name ? nlohmann::json(*l.name) : nlohmann::json(nullptr)}});
    }
    changes["short"] = std::move(shorts);
    return changes;
}

}  // namespace

// Works in three steps: read the hold, check stock if the hold no longer keeps it, then mark it in
// a write transaction. The first read reserves nothing, so two tills can both get past it; the
// UPDATE in mark_resumed decides which one wins.
std::expected<ResumeResponse, common::Error> resume_held_order(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view id, const ResumeRequest& request) {
    const auto now = state.clock.now();
    const auto key = usable_key(request.resume_key);
    HeldOrder hold;
    {
        // The block gives this connection back before short_lines takes its own; hold is moved out
        // so that it outlives it.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto found = find_held_order(conn->get(), caller, id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(held_order_not_found());
        hold = std::move(**found);
    }
    if (hold.resumed_at) return repeat_resume_answer(hold, caller, key, now);

    ResumeResponse reply;
    reply.held_order = held_order_view(hold, caller, now);
    // A hold that still keeps its stock needs no check, because its items were set aside for it.
    if (!hold_keeps_stock(hold, now)) {
        // A release counts before the planned end: released at 10:05 with stock kept until 10:30
        // gives 10:05.
        reply.stopped_keeping_stock_at = hold.released_at ? *hold.released_at : hold.keeps_stock_until;
        auto lines = short_lines(state, caller, hold, now);
        if (!lines) return std::unexpected(std::move(lines.error()));
        reply.short_ = std::move(*lines);
        // Nothing has been written yet, so the hold stays resumable. The till gets the short lines
        // as a normal answer, and a second press with accept_short runs the stock check again on
        // current figures.
        if (!reply.short_.empty() && !request.accept_short) {
            reply.resumed = false;
            return reply;
        }
    }

    const std::string short_text = json::to_json(reply.short_);
    const std::string now_text = base::format_rfc3339_millis(now);
    std::optional<std::string> actor_name;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        // Looked up before the transaction so that the write stays short and no second connection
        // is needed inside it.
        actor_name = staff_display_name(conn->get(), caller.sub);
    }
    {
        // The mark and its audit row share one transaction, so a resume is never stored without
        // its audit row.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto marked = store::mark_resumed(tx->conn(), {.id = hold.id,
                                                       .resumed_at = now_text,
                                                       .resumed_by = caller.sub,
                                                       .resume_key = key,
                                                       .resume_short = short_text});
        if (!marked) return std::unexpected(common::Error::database(marked.error()));
        if (*marked == 0) {
            // Another request resumed (or removed) it first: a retry of the
            // same press gets that answer, any other press 404.
            if (auto r = tx->rollback(); !r) return std::unexpected(common::Error::database(r.error()));
            // The new read comes after the rollback, so it sees what the other request committed.
            // The reply and short list built above are dropped in favour of the stored ones.
            auto conn = state.pool->acquire();
            if (!conn) return std::unexpected(common::Error::database(conn.error()));
            auto again = find_held_order(conn->get(), caller, id);
            if (!again) return std::unexpected(std::move(again.error()));
            if (!*again) return std::unexpected(held_order_not_found());
            return repeat_resume_answer(**again, caller, key, now);
        }
        if (auto r = audit::write_audit_log(tx->conn(), {.business_id = caller.business_id,
                                                         .outlet_id = hold.outlet_id,
                                                         .entity_type = "held_order",
                                                         .entity_id = hold.id,
                                                         .action = "held_order_resumed",
                                                         .actor_id = caller.sub,
                                                         .actor_name = actor_name,
                                                         .actor_role = caller.role,
                                                         .device_id = caller.device_id,
                                                         .changes = audit_changes(hold, reply.short_),
                                                         .created_at = now_text});
            !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Sent only after the commit, so tills that refresh at once read the new state. It goes out
    // even if the hold had already stopped keeping stock.
    availability::notify_stock_changed(state, caller.business_id, hold.outlet_id);
    reply.resumed = true;
    return reply;
}

}  // namespace plivon::held_orders
