// Taking orders: a new order with the outlet's daily number on its business
// day, and each further round of lines for the kitchen, both with their
// stock check and their totals in the round's write transaction.

#include "areas/orders/service.hpp"
#include "base/log_targets.hpp"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/availability/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/store.hpp"
#include "areas/orders/support.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"
#include "time/clock_check.hpp"
#include "time/clock_guard.hpp"

namespace plivon::orders {
namespace {

constexpr std::string_view kOrdersServiceTarget = log::target::kOrders;
constexpr std::string_view kOrderIdTaken = "Order id already in use";

common::Error too_many_lines() {
    return common::Error::invalid(fmt::format("An order can hold at most {} lines", kMaxLinesPerOrder));
}

// Lines must carry a quantity above zero and prices of zero or more (money
// taken off goes through a discount, which has its own permission, and money
// given back through a credit note), and a line's total must stay within what
// a payment can take, so the bill can always be paid.
std::expected<void, common::Error> check_lines(const std::vector<CreateOrderItemRequest>& items) {
    if (items.size() > kMaxLinesPerOrder) return std::unexpected(too_many_lines());
    for (const auto& item : items) {
        if (!(item.quantity > 0)) return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
        if (!(item.unit_price >= 0)) return std::unexpected(common::Error::invalid("Unit price cannot be negative"));
        double addons = 0;
        if (item.addons) {
            for (const auto& a : *item.addons) {
                if (!(a.price >= 0)) return std::unexpected(common::Error::invalid("Add-on price cannot be negative"));
                addons += a.price;
            }
        }
        if (auto ok = check_line_total(item.quantity * item.unit_price + addons); !ok) return ok;
    }
    return {};
}

// What a line takes from the catalogue: its item's tax (none for an item
// this server does not know, or whose lookup failed: the line is sold
// untaxed) and its HSN code when the request gives none.
struct LineTerms {
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> hsn_code;
};

// Read on the request's pooled connection before its write begins, so that
// the batch it joins does not wait for these reads; the catalogue a moment
// before the write is what an order taken a moment earlier would have got.
std::vector<LineTerms> line_terms(db::Connection& conn, const std::vector<CreateOrderItemRequest>& items) {
    std::vector<LineTerms> terms(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CreateOrderItemRequest& item = items[i];
        LineTerms& t = terms[i];
        if (item.item_id) {
            if (auto tax = store::item_tax(conn, *item.item_id); tax && *tax) {
                t.tax_rate = (*tax)->tax_rate;
                t.tax_inclusive = (*tax)->tax_inclusive;
            }
        }
        t.hsn_code = item.hsn_code;
        if (!t.hsn_code && item.item_id) {
            if (auto code = store::item_hsn_code(conn, *item.item_id); code) t.hsn_code = *code;
        }
    }
    return terms;
}

// The ids of a round's lines and of their add-ons, drawn before the write:
// the random source takes some microseconds per id, and the write's closure
// runs with the writer lock held, which every till waits for.
struct LineIds {
    std::string line;
    std::vector<std::string> addons;
};

std::vector<LineIds> new_line_ids(const std::vector<CreateOrderItemRequest>& items) {
    std::vector<LineIds> ids(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ids[i].line = base::new_uuid_v4();
        if (items[i].addons) {
            ids[i].addons.reserve(items[i].addons->size());
            for (std::size_t a = 0; a < items[i].addons->size(); ++a) ids[i].addons.push_back(base::new_uuid_v4());
        }
    }
    return ids;
}

// The lines of one request with their add-ons and outbox rows, on the
// caller's transaction, in request order, then the order's outbox row.
std::expected<void, common::Error> write_round(db::Connection& conn, std::string_view business_id,
                                               std::string_view order_id,
                                               const std::vector<CreateOrderItemRequest>& items,
                                               const std::vector<LineTerms>& terms, const std::vector<LineIds>& ids,
                                               const std::string& now) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CreateOrderItemRequest& item = items[i];
        store::NewLine line;
        line.id = ids[i].line;
        line.business_id = std::string(business_id);
        line.order_id = std::string(order_id);
        line.request = &item;
        line.now = now;
        double addon_sum = 0;
        if (item.addons) {
            for (const auto& a : *item.addons) addon_sum += a.price;
        }
        line.item_total = round2(item.quantity * item.unit_price + addon_sum);
        line.batch_number = (item.batch_number && *item.batch_number >= 2) ? *item.batch_number : 1;
        log::debug(kOrdersServiceTarget, "Inserting item: name={}, qty={}, price={}", item.item_name, item.quantity,
                   item.unit_price);
        line.tax_rate = terms[i].tax_rate;
        line.tax_inclusive = terms[i].tax_inclusive;
        line.hsn_code = terms[i].hsn_code;
        if (auto r = store::insert_line(conn, line); !r) {
            log::error(kOrdersServiceTarget, "Failed to insert item '{}' into order {}: {}", item.item_name, order_id,
                       r.error().text());
            return std::unexpected(common::Error::internal("Failed to insert item: " + r.error().text()));
        }
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, line.id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (item.addons) {
            for (std::size_t a = 0; a < item.addons->size(); ++a) {
                const CreateOrderAddonRequest& addon = (*item.addons)[a];
                const std::string& addon_id = ids[i].addons[a];
                if (auto r = store::insert_addon(conn, addon_id, business_id, line.id, addon, now); !r)
                    return std::unexpected(common::Error::database(r.error()));
                if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItemAddon, addon_id,
                                                           outbox::Op::kUpsert);
                    !r)
                    return std::unexpected(common::Error::database(r.error()));
            }
        }
    }
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

// The stock check of the lines that name an item, on the request's business
// day, before the write lock is taken; its refusal is the request's whole
// reply. Read on a connection the caller holds, or on one of the pool's.
template <class Reads>
std::expected<void, common::Error> check_stock(Reads& reads, const access::Claims& caller, const std::string& outlet_id,
                                               const time::BusinessDay& day,
                                               const std::vector<CreateOrderItemRequest>& items) {
    std::vector<availability::RequestedLine> lines;
    for (const CreateOrderItemRequest& item : items) {
        if (item.item_id) lines.push_back({*item.item_id, item.quantity});
    }
    std::optional<std::string> outlet;
    if (!outlet_id.empty()) outlet = outlet_id;
    return availability::check_item_availability(reads, outlet, caller.business_id, lines, day.date, day.now);
}

// The stale-day look and the stock check on the connection of a request's
// first reads: most requests find no stale day, and then both are settled in
// that one borrow. Gives whether stale days were found, in which case the
// stock is left unchecked: it is checked once they are closed
// (close_stale_then_check_stock), as a refusal leaves that close standing.
std::expected<bool, common::Error> stale_or_check_stock(db::Connection& conn, const access::Claims& caller,
                                                        const std::string& outlet_id, const time::BusinessDay& day,
                                                        const std::vector<CreateOrderItemRequest>& items) {
    auto stale = business_day::stale_sessions_left(conn, caller.business_id, outlet_id, day);
    if (!stale) return std::unexpected(common::Error::database(stale.error()));
    if (*stale) return true;
    if (auto stock = check_stock(conn, caller, outlet_id, day, items); !stock) return std::unexpected(stock.error());
    return false;
}

// The stale days closed in a transaction of their own, then the stock
// checked on a borrow of its own.
std::expected<void, common::Error> close_stale_then_check_stock(runtime::AppState& state, const access::Claims& caller,
                                                                const std::string& outlet_id,
                                                                const time::BusinessDay& day,
                                                                const std::vector<CreateOrderItemRequest>& items) {
    if (auto r = business_day::close_stale_sessions_now(state, caller.business_id, outlet_id, caller.sub, day); !r)
        return std::unexpected(common::Error::database(r.error()));
    return check_stock(*state.pool, caller, outlet_id, day, items);
}

std::string order_number(std::string_view business_date, std::int64_t counter) {
    std::string digits;
    for (char c : business_date) {
        if (c != '-') digits.push_back(c);
    }
    return fmt::format("{}-{:04}", digits, counter);
}

// After a round of lines and its totals are committed: the tills told, the
// order.
std::expected<Order, common::Error> finish_round(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view order_id, const std::string& outlet_id,
                                                 std::string_view failure_text) {
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id, outlet_id));
    return reload(state, caller, order_id, failure_text);
}

}  // namespace

std::expected<Order, common::Error> create_order(runtime::AppState& state, const access::Claims& caller,
                                                 const CreateOrderRequest& request) {
    if (auto ok = check_lines(request.items); !ok) return std::unexpected(ok.error());
    const std::string order_id = request.id ? *request.id : base::new_uuid_v4();
    const std::string status = request.status.value_or("draft");

    const std::optional<std::string> selected = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    const std::optional<std::string> fallback = caller.outlet_id ? caller.outlet_id : selected;
    auto resolved = access::check_requested_outlet_pair(state, request.outlet_id, fallback);
    if (!resolved) return std::unexpected(common::outlet_refusal(resolved.error()));
    const std::string outlet_id = resolved->value_or("");
    std::optional<time::BusinessDay> today;
    std::vector<LineTerms> terms;
    bool tax_on = true;
    bool stale = false;
    {
        // Before the stale-day close: a refused order leaves no trace.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        if (auto r = check_header_references(**conn, caller.business_id, *resolved, request.table_id,
                                             request.customer_id);
            !r)
            return std::unexpected(r.error());
        if (auto r = check_line_references(**conn, caller.business_id, request.items); !r)
            return std::unexpected(r.error());
        // The stale days, the stock, the session, the daily number and the
        // stamps all go by this one reading of the day and the clock.
        auto read = time::read_business_day(**conn, outlet_id, caller.business_id, state.clock.now());
        if (!read) return std::unexpected(common::Error::database(read.error()));
        today = std::move(*read);
        terms = line_terms(**conn, request.items);
        tax_on = tax_applies(**conn, caller.business_id, outlet_id);
        auto checked = stale_or_check_stock(**conn, caller, outlet_id, *today, request.items);
        if (!checked) return std::unexpected(checked.error());
        stale = *checked;
    }
    if (stale) {
        if (auto r = close_stale_then_check_stock(state, caller, outlet_id, *today, request.items); !r)
            return std::unexpected(r.error());
    }

    // Handed to the writer as a closure, so the thread that holds the writer
    // runs it in turn instead of waking this one for it.
    const std::vector<LineIds> line_ids = new_line_ids(request.items);
    std::optional<time::ClockMismatch> mismatch;
    auto written = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto day = business_day::ensure_open_session(conn, caller.sub, caller.business_id, outlet_id, *today);
        if (!day) return Result(std::unexpected(common::Error::database(day.error())));
        auto verdict = time::clock_guard_verdict(conn, caller.business_id, outlet_id, day->business_date);
        if (!verdict) return Result(std::unexpected(common::Error::database(verdict.error())));
        if (*verdict) {
            // Undone, and the guard records its audit row after the write.
            mismatch = **verdict;
            return Result(std::unexpected(common::Error::conflict(time::clock_guard_block_text(false, **verdict))));
        }
        const std::string now = base::format_rfc3339_offset(today->now);
        auto counter = store::take_daily_number(conn, caller.business_id, outlet_id, day->business_date);
        if (!counter) return Result(std::unexpected(common::Error::database(counter.error())));

        log::debug(kOrdersServiceTarget, "Creating order {} with {} items, outlet_id={}, table_id={}", order_id,
                   request.items.size(), outlet_id, request.table_id.value_or("None"));
        if (request.items.empty()) log::warn(kOrdersServiceTarget, "Creating order {} with NO items!", order_id);

        store::NewOrder order{order_id,
                              caller.business_id,
                              outlet_id,
                              request.table_id,
                              request.customer_id,
                              day->session_id,
                              order_number(day->business_date, *counter),
                              status,
                              day->business_date,
                              caller.sub,
                              request.guest_count,
                              now};
        if (auto r = store::insert_order(conn, order); !r) {
            // Order ids are unique across every business: a taken one is
            // refused alike whoever holds it, and the rollback gives the
            // day's number and any session opened for it back.
            if (r.error().is_unique_violation()) return Result(std::unexpected(common::Error::conflict(kOrderIdTaken)));
            return Result(std::unexpected(common::Error::database(r.error())));
        }
        if (auto r = write_round(conn, caller.business_id, order_id, request.items, terms, line_ids, now); !r) return r;
        return recalculate_totals(state, conn, order_id, now, tax_on);
    });
    if (mismatch) {
        (void)time::enforce_clock_guard(state, caller.sub, caller.business_id, outlet_id, *mismatch, false);
        return std::unexpected(common::Error::conflict(time::clock_guard_block_text(false, *mismatch))
                                   .with("code", std::string(time::kClockGuardCode))
                                   .with("device_business_date", mismatch->device_business_date)
                                   .with("last_bill_business_date", mismatch->last_bill_business_date));
    }
    if (!written) return std::unexpected(written.error());
    return finish_round(state, caller, order_id, outlet_id, "Order created but failed to load");
}

std::expected<Order, common::Error> add_order_items(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view order_id, const AddOrderItemsRequest& request) {
    if (auto ok = check_lines(request.items); !ok) return std::unexpected(ok.error());
    std::string outlet_id;
    std::optional<time::BusinessDay> today;
    std::vector<LineTerms> terms;
    std::optional<bool> tax_on;
    bool stale = false;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto exists = store::order_exists(**conn, order_id, caller.business_id);
        if (!exists) return std::unexpected(common::Error::database(exists.error()));
        if (!*exists) return std::unexpected(common::Error::not_found(kOrderNotFound));
        if (auto paid = refuse_paid_bill(**conn, order_id); !paid) return std::unexpected(paid.error());
        if (auto r = check_line_references(**conn, caller.business_id, request.items); !r)
            return std::unexpected(r.error());
        if (auto outlet = store::order_outlet(**conn, order_id); outlet && *outlet && !(*outlet)->empty())
            outlet_id = **outlet;
        else if (caller.outlet_id && !caller.outlet_id->empty()) outlet_id = *caller.outlet_id;
        auto read = time::read_business_day(**conn, outlet_id, caller.business_id, state.clock.now());
        if (!read) return std::unexpected(common::Error::database(read.error()));
        today = std::move(*read);
        terms = line_terms(**conn, request.items);
        // By the order's own business and outlet, as the totals go.
        if (auto scope = store::order_scope(**conn, order_id); scope && *scope)
            tax_on = tax_applies(**conn, (*scope)->business_id, (*scope)->outlet_id);
        auto checked = stale_or_check_stock(**conn, caller, outlet_id, *today, request.items);
        if (!checked) return std::unexpected(checked.error());
        stale = *checked;
    }
    if (stale) {
        if (auto r = close_stale_then_check_stock(state, caller, outlet_id, *today, request.items); !r)
            return std::unexpected(r.error());
    }

    log::debug(kOrdersServiceTarget, "Adding {} items to order {}", request.items.size(), order_id);
    const std::string now = base::format_rfc3339_offset(today->now);
    const std::vector<LineIds> line_ids = new_line_ids(request.items);
    auto written = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        // Checked again under the write lock: a bill settled since the first
        // look must not get new lines.
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        // Counted under the write lock too, so rounds from two tills cannot
        // pass the bound together.
        auto held = store::line_count(conn, order_id);
        if (!held) return Result(std::unexpected(common::Error::database(held.error())));
        if (static_cast<std::size_t>(*held) + request.items.size() > kMaxLinesPerOrder)
            return Result(std::unexpected(too_many_lines()));
        if (auto r = write_round(conn, caller.business_id, order_id, request.items, terms, line_ids, now); !r) return r;
        return recalculate_totals(state, conn, order_id, now, tax_on);
    });
    if (!written) return std::unexpected(written.error());
    return finish_round(state, caller, order_id, outlet_id, "Failed to load order");
}

}  // namespace plivon::orders
