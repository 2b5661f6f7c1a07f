/*
 * Fetches the bills of an outlet and date range with one cloud request and inserts those the
 * database does not hold yet. The network work comes first: refresh the stored token, choose a
 * token, request and parse the reply, fetch orders that lines name but the reply lacks. Then one
 * write transaction covers the whole reply, with a savepoint around each bill, so a bill that
 * fails is undone alone and reported in insert_errors while the others stay. Failures outside a
 * single bill end the pull with an HTTP status and an error body.
 */
#include "sync/pull/bill_pull.hpp"
#include "sync/cloud_rows/convert.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>

#include "areas/orders/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/pull/cloud_bills.hpp"
#include "sync/token_refresh.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kBillPullTarget = log::target::kBillsPull;
constexpr std::string_view kOwnerSignIn =
    "Pulling bills from the cloud needs the owner to sign in on this terminal. Recent bills still arrive with the "
    "regular sync.";
// Longer ids and bill numbers are not put into messages or summaries.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::string_view kStopping = "The server is stopping: the bills were not pulled";

// The braces hold one pair whose first element is a string, so the JSON library builds the object
// {"error": text}, not an array. bills_pull_token relies on that when it adds "code" to the body.
BillPullError failure(unsigned status, std::string text) { return {status, nlohmann::json{{"error", text}}}; }

// The key's string, or the empty text.
std::string text_of(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes the key's elements out of the object (the key stays, as null); none
// unless it held an array.
nlohmann::json take_array(nlohmann::json& object, std::string_view key) {
    // A key that is missing and a key of another type both give an empty array, so callers can
    // loop over the result without checks. Moving the value out leaves the parent free to be
    // changed and written while the children are walked separately.
    if (!object.is_object()) return nlohmann::json::array();
    auto it = object.find(key);
    if (it == object.end()) return nlohmann::json::array();
    nlohmann::json taken = std::move(*it);
    *it = nullptr;
    return taken.is_array() ? std::move(taken) : nlohmann::json::array();
}

// Reads the string by reference, so the test makes no copy. Null, a number and "" all count as no
// text, which is what lets defaults replace them.
bool non_empty_text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Both queries select EXISTS, which yields one row holding 0 or 1 even when the id is unknown. An
// error therefore means that the query itself failed, and callers must keep it apart from "not
// held".
std::expected<bool, std::string> row_exists(db::Connection& conn, std::string_view sql, std::string_view id) {
    auto found = conn.query_scalar<std::int64_t>(sql, id);
    if (!found) return std::unexpected(found.error().text());
    return *found != 0;
}

constexpr std::string_view kBillExists = "SELECT EXISTS(SELECT 1 FROM bills WHERE id = ?)";
constexpr std::string_view kOrderExists = "SELECT EXISTS(SELECT 1 FROM orders WHERE id = ?)";

// The business date of a bill: the first 10 bytes of its date text, when
// they end on a whole character.
std::optional<std::string> bill_date(const nlohmann::json& bill) {
    if (!bill.is_object()) return std::nullopt;
    auto it = bill.find("business_date");
    if (it == bill.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() < 10) return std::nullopt;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut before it would split that
    // character.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return std::nullopt;
    // Only a YYYY-MM-DD date is a date.
    auto digits = [&](std::size_t from, std::size_t to) {
        // Gives the number in the half-open byte range, or -1 at the first byte that is not a
        // digit. The -1 fails the month and day range checks as well as the year's test below
        // zero. "2024-03-05T10:00:00Z" gives month 3 and day 5, and the function returns
        // "2024-03-05"; "2024-3-05T" stops at the '-' in bytes 5 to 6 and is refused.
        int n = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    const int month = digits(5, 7);
    const int day = digits(8, 10);
    if (digits(0, 4) < 0 || text[4] != '-' || text[7] != '-' || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    return text.substr(0, 10);
}

// The orders that lines of the reply name (`named`), and those the reply
// itself carries (`in_reply`).
struct ReplyOrders {
    // Holds the order ids of all lines, including those that name an order of the reply; the
    // prefetch gets both sets to tell them apart. If order A has lines naming A and B, named is
    // {A, B} and in_reply is {A}, which leaves B to look for.
    OrderIds named;
    OrderIds in_reply;
};
ReplyOrders reply_orders(const nlohmann::json& bills) {
    ReplyOrders out;
    for (const auto& bill : bills) {
        if (!bill.is_object()) continue;
        auto orders = bill.find("orders");
        if (orders == bill.end() || !orders->is_array()) continue;
        for (const auto& order : *orders) {
            const std::string order_id = text_of(order, "id");
            // An order without an id is passed over with its lines, just as write_bill_rows passes
            // over it, so nothing is fetched for lines that will not be written.
            if (order_id.empty()) continue;
            out.in_reply.insert(order_id);
            auto items = order.find("items");
            if (items == order.end() || !items->is_array()) continue;
            for (const auto& line : *items) {
                // A line without an order_id needs no entry here: write_bill_rows later gives it
                // the id of the order it is nested in.
                if (non_empty_text(line, "order_id")) out.named.insert(text_of(line, "order_id"));
            }
        }
    }
    return out;
}

// Tallies for one bill. The caller adds them to the result only once the bill's savepoint is
// released, so counts from a bill that was undone are dropped.
struct BillCounts {
    std::uint64_t orders = 0;
    std::uint64_t lines = 0;
    std::uint64_t payments = 0;
};

// Writes one bill's rows on the open savepoint; the reason it stopped, if it
// did.
std::optional<std::string> write_bill_rows(db::Connection& conn, nlohmann::json& bill, const std::string& bill_id,
                                           const std::string& date, const BillPullArgs& args,
                                           const cloud_rows::SalesRows& rows, const cloud_rows::FetchOrder& fetch,
                                           BillCounts& counts) {
    // The children are taken out before the bill is written, and they go in after it: bill, then
    // each order, its lines, their add-ons, and last the payments. The first failure returns at
    // once and leaves the rows written so far for the caller to roll back.
    nlohmann::json orders = take_array(bill, "orders");
    nlohmann::json payments = take_array(bill, "payments");
    json_set_default_text(bill, "business_id", args.business_id);
    json_set_default_text(bill, "outlet_id", args.outlet_id);
    // Set without a test, unlike the dates of orders and payments below: the bill's own text may
    // carry a time after the date, and this keeps just the checked ten bytes.
    bill["business_date"] = date;
    if (auto written = cloud_rows::write_cloud_bill(conn, bill, rows); !written) return "bill: " + written.error();

    for (auto& order : orders) {
        const std::string order_id = text_of(order, "id");
        if (order_id.empty()) continue;
        auto held = row_exists(conn, kOrderExists, order_id);
        if (!held) return held.error();
        // One order that is already held stops the whole bill, not just that order. The check also
        // sees rows written earlier in this transaction, so an order listed under two bills of the
        // reply is accepted with the first and makes the second fail.
        if (*held) return fmt::format("order {} is already on this till; left to the regular pull", order_id);
        nlohmann::json items = take_array(order, "items");
        json_set_default_text(order, "business_id", args.business_id);
        json_set_default_text(order, "outlet_id", args.outlet_id);
        json_set_default_text(order, "bill_id", bill_id);
        if (!non_empty_text(order, "business_date")) order["business_date"] = date;
        if (auto written = cloud_rows::write_cloud_order(conn, order, rows); !written) {
            return fmt::format("order {}: {}", order_id, written.error());
        }
        ++counts.orders;
        for (auto& line : items) {
            const std::string line_id = text_of(line, "id");
            if (line_id.empty()) continue;
            json_set_default_text(line, "business_id", args.business_id);
            json_set_default_text(line, "order_id", order_id);
            // A line may name an order other than the one it is nested in; fetch answers for such
            // orders from what was prefetched, so no request is made while the write lock is held.
            if (auto written = cloud_rows::write_cloud_order_item(conn, line, rows, fetch); !written) {
                return fmt::format("order item {}: {}", line_id, written.error());
            }
            ++counts.lines;
            auto addons = line.find("addons");
            if (addons == line.end() || !addons->is_array()) continue;
            for (const auto& addon : *addons) {
                const std::string addon_id = text_of(addon, "id");
                if (addon_id.empty()) continue;
                const auto a = cloud_rows::order_item_addon(addon, args.business_id, line_id);
                // The conversion reports a bad add-on through problem, so this must be tested
                // before the row is used. Add-ons are written but have no count of their own.
                if (a.problem) return fmt::format("addon {}: {}", addon_id, *a.problem);
                if (auto written = orders::merge_cloud_order_item_addon(conn, a.row); !written) {
                    return fmt::format("addon {}: {}", addon_id, written.error().text());
                }
            }
        }
    }
    for (auto& payment : payments) {
        const std::string payment_id = text_of(payment, "id");
        if (payment_id.empty()) continue;
        json_set_default_text(payment, "business_id", args.business_id);
        json_set_default_text(payment, "bill_id", bill_id);
        if (!non_empty_text(payment, "business_date")) payment["business_date"] = date;
        if (auto written = cloud_rows::write_cloud_bill_payment(conn, payment, rows); !written) {
            return fmt::format("payment {}: {}", payment_id, written.error());
        }
        ++counts.payments;
    }
    return std::nullopt;
}

}  // namespace

// Uses ordered_json because it keeps members in insertion order, while the plain json type would
// sort them by name. Reordering these assignments changes the output.
nlohmann::ordered_json to_json(const BillsPullResult& result) {
    nlohmann::ordered_json out;
    out["bills_count"] = result.bills_count;
    out["orders_count"] = result.orders_count;
    out["cloud_url"] = result.cloud_url;
    out["bills_fetched_from_cloud"] = result.bills_fetched_from_cloud;
    auto details = nlohmann::ordered_json::array();
    for (const auto& b : result.bill_details) {
        nlohmann::ordered_json d;
        d["bill_id"] = b.bill_id;
        d["bill_number"] = b.bill_number;
        d["status"] = b.status;
        d["total_amount"] = b.total_amount;
        d["business_date"] = b.business_date;
        d["orders_count"] = b.orders_count;
        d["order_items_count"] = b.order_items_count;
        d["payments_count"] = b.payments_count;
        details.push_back(std::move(d));
    }
    out["bill_details"] = std::move(details);
    if (!result.insert_errors.empty()) out["insert_errors"] = result.insert_errors;
    return out;
}

std::string bill_pull_failure_text(const BillPullError& error) {
    if (error.body.is_object()) {
        auto it = error.body.find("error");
        if (it != error.body.end() && it->is_string()) return it->get<std::string>();
    }
    return "Failed to pull bills";
}

void json_set_default_text(nlohmann::json& value, std::string_view key, std::string_view text) {
    if (!value.is_object() || non_empty_text(value, key)) return;
    value[std::string(key)] = std::string(text);
}

std::expected<std::string, BillPullError> bills_pull_token(const std::optional<std::string>& stored,
                                                           const std::optional<std::string>& operator_token) {
    // The stored token is tried first. With a stored device token and an operator token " abc ",
    // the first is passed over and "abc" is returned.
    for (const auto* candidate : {&stored, &operator_token}) {
        if (!*candidate) continue;
        const std::string_view trimmed = base::trim_white_space(**candidate);
        if (!trimmed.empty() && !device::is_device_token(trimmed)) return std::string(trimmed);
    }
    // The choice depends on whether a token is stored at all, not on why it was unusable: a stored
    // token of blanks gives 409, and no stored token gives 401. Both carry the same code.
    BillPullError refused = stored ? failure(409, std::string(kOwnerSignIn))
                                   : failure(401, "Not authenticated with cloud");
    refused.body["code"] = "owner_sign_in_required";
    return std::unexpected(std::move(refused));
}

std::expected<BillsPullResult, BillPullError> pull_bills_from_cloud(runtime::AppState& state,
                                                                    const BillPullArgs& args) {
    log::info(kBillPullTarget, "Pulling bills from cloud: {} to {}", log::untrusted(args.start_date),
              log::untrusted(args.end_date));
    auto stored = device::get_cloud_token(state);
    if (stored) {
        // The stored token is offered to the refresh first; its outcome goes
        // to the sync log, and the pull reads the token again.
        cloud::RequestControl refresh;
        refresh.cancelled = args.cancelled;
        sync::refresh_cloud_token(state, refresh);
        stored = device::get_cloud_token(state);
    }
    // Tests the function before calling it, since cancelled may be empty and calling an empty
    // std::function throws.
    const auto stopped = [&] { return args.cancelled && args.cancelled(); };
    if (stopped()) return std::unexpected(failure(503, std::string(kStopping)));
    auto token = bills_pull_token(stored, args.operator_token);
    if (!token) return std::unexpected(std::move(token.error()));

    const std::string url = fmt::format("{}/api/v1/bills?start_date={}&end_date={}&outlet_id={}&include_details=true",
                                        state.cloud_api_url, percent_encoded(args.start_date),
                                        percent_encoded(args.end_date), percent_encoded(args.outlet_id));
    cloud::RequestControl control;
    control.cancelled = args.cancelled;
    control.max_body_bytes = cloud::kLargeReplyBytes;
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    if (!reply) return std::unexpected(failure(500, "Cloud request failed: " + reply.error().text));
    // Statuses tell the failures apart: 500 when no reply came or it could not be parsed, 502 when
    // the cloud answered with an error, 503 when the server is stopping.
    if (!reply->is_success()) return std::unexpected(failure(502, "Cloud error: " + cloud::cloud_text(reply->body)));
    // Read whole before any bill is written: a key given twice anywhere or a
    // bill nested too deep refuses the whole reply.
    auto read = cloud::parse_reply(reply->body, cloud::large_reply_limits());
    if (!read) return std::unexpected(failure(500, "JSON parse error: " + read.error().text));
    nlohmann::json bills = std::move(*read);
    // A reply of null counts as an empty list, so the pull succeeds with zero counts; any other
    // value that is not an array is refused.
    if (bills.is_null()) bills = nlohmann::json::array();
    if (!bills.is_array()) {
        return std::unexpected(
            failure(500, fmt::format("JSON parse error: invalid type: {}, expected a sequence", bills.type_name())));
    }

    BillsPullResult result;
    result.cloud_url = state.cloud_api_url;
    // Counts every element of the reply, before any is skipped. With 12 elements of which 9 are
    // already held and 3 are added, this is 12, bills_count is 3 and insert_errors stays empty.
    result.bills_fetched_from_cloud = bills.size();

    // The orders the lines need that neither the reply nor this till holds
    // are fetched now, before the write transaction opens.
    const ReplyOrders reply_order_ids = reply_orders(bills);
    const auto prefetched = prefetch_missing_orders(state, reply_order_ids.named, reply_order_ids.in_reply,
                                                    args.cancelled);
    // A stop cut the fetches short: nothing is written from a half-fetched
    // reply.
    if (stopped()) return std::unexpected(failure(503, std::string(kStopping)));
    const cloud_rows::FetchOrder fetch = cloud_rows::prefetched_fetch(
        prefetched, "the order was not fetched before the bills were written");
    const cloud_rows::SalesRows rows{args.business_id};

    // An immediate transaction takes the write lock at its start, so no other connection can
    // insert a bill or order between the existence checks and the inserts.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(failure(500, tx.error().text()));
    db::Connection& conn = tx->conn();
    for (auto& bill : bills) {
        const std::string id = text_of(bill, "id");
        // An element without an id, or one that is not an object, is skipped without a message.
        // Past this point bill is known to be an object.
        if (id.empty()) continue;
        const std::string number = text_of(bill, "bill_number");
        if (id.size() > kMaxNameBytes || number.size() > kMaxNameBytes) {
            result.insert_errors.push_back(
                fmt::format("Bill with an id or bill_number longer than {} bytes: not added", kMaxNameBytes));
            continue;
        }
        const auto date = bill_date(bill);
        if (!date || number.empty()) {
            result.insert_errors.push_back(
                fmt::format("Bill {} ({}): no business_date or bill_number from the cloud; not added", number, id));
            continue;
        }
        auto exists = row_exists(conn, kBillExists, id);
        if (!exists) {
            result.insert_errors.push_back(fmt::format("Bill {} ({}): {}", number, id, exists.error()));
            continue;
        }
        // A held bill is no error and leaves no message. The same test skips a bill that the reply
        // lists twice, once its first copy has been written.
        if (*exists) continue;
        if (auto begun = conn.execute("SAVEPOINT bill_pull_bill"); !begun) {
            result.insert_errors.push_back(fmt::format("Bill {} ({}): {}", number, id, begun.error().text()));
            continue;
        }
        const auto status_it = bill.find("status");
        const std::string status = status_it != bill.end() && status_it->is_string() ? status_it->get<std::string>()
                                                                                     : std::string("unpaid");
        const double total = cloud_rows::number_of(bill, "total_amount").value_or(0.0);
        BillCounts counts;
        if (auto reason = write_bill_rows(conn, bill, id, *date, args, rows, fetch, counts)) {
            result.insert_errors.push_back(
                fmt::format("Bill {} ({}) not added, retried on the next pull: {}", number, id, *reason));
            // ROLLBACK TO undoes the bill's rows but leaves the savepoint open; RELEASE then
            // closes it, so that the next bill's savepoint of the same name does not nest inside
            // it.
            auto undone = conn.execute("ROLLBACK TO bill_pull_bill");
            if (undone) undone = conn.execute("RELEASE bill_pull_bill");
            // If the undo fails, part of a bill could still be in the transaction, so all of it is
            // rolled back, including bills added earlier in this loop, and the pull fails.
            if (!undone) {
                const std::string text = undone.error().text();
                (void)tx->rollback();
                return std::unexpected(failure(500, fmt::format("could not roll back bill {}: {}", id, text)));
            }
            continue;
        }
        if (auto released = conn.execute("RELEASE bill_pull_bill"); !released) {
            result.insert_errors.push_back(fmt::format("Bill {} ({}): {}", number, id, released.error().text()));
            continue;
        }
        ++result.bills_count;
        result.orders_count += counts.orders;
        result.bill_details.push_back(
            PulledBillSummary{id, number, status, total, *date, counts.orders, counts.lines, counts.payments});
    }
    // Until this commit no added bill is permanent. If it fails, the collected result is dropped
    // and only the error is returned.
    if (auto committed = tx->commit(); !committed) return std::unexpected(failure(500, committed.error().text()));
    return result;
}

}  // namespace plivon::sync::pull
