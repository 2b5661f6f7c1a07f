/*
 * Plays a restaurant's day against a server and times each step. seed_venue fills the database and
 * returns the ids and staff codes the tills draw from, while loopback printers take in the kitchen
 * tickets. run_till_day gives each till its own thread, connection and figures, so timing needs no
 * lock, and merges them after the joins. raw_flows_per_second writes similar rows straight to the
 * database without HTTP, as a figure to compare with. Both compute dishes and prices from an
 * index, so they need the data seed_venue wrote.
 */
#include "support/till_day.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "access/password_hash.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "support/http_client.hpp"

namespace plivon::bench {

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// --- Printers ----------------------------------------------------------------

LoopbackPrinter::LoopbackPrinter() {
    // The port in `addr` stays 0, so the kernel picks a free one and getsockname reads it back
    // into `addr`. The pipe and the port are set before the thread starts, because serve() uses
    // the descriptors from its first line.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 512) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("printer listen");
        std::terminate();
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_fd_) != 0) std::terminate();
    thread_ = std::thread([this] { serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
    // One byte in the pipe wakes serve() out of its endless poll. The join has to come before the
    // closes: the thread still polls these descriptors until it has seen the byte.
    const char byte = 0;
    if (::write(wake_fd_[1], &byte, 1) != 1) std::perror("printer stop");
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

// One thread, every connection polled: a ticket is read until the server
// closes its side, then counted.
void LoopbackPrinter::serve() {
    // Slots 0 and 1 stay the wake pipe and the listener for the whole run; open connections start
    // at slot 2. The loops below rely on that order.
    std::vector<pollfd> fds{{wake_fd_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    char buf[16384];
    for (;;) {
        // No timeout, so an idle printer costs nothing. A failed poll, such as one interrupted by
        // a signal, is simply tried again.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        // One connection is accepted per pass. Others waiting in the backlog make the next poll
        // return at once. The new entry has revents 0, so the loop below skips it until poll has
        // looked at it.
        if (fds[1].revents & POLLIN) {
            const int c = ::accept(listen_fd_, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
        for (std::size_t i = 2; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n > 0) {
                bytes_ += n;
                fds[i].revents = 0;
                ++i;
                continue;
            }
            ::close(fds[i].fd);
            ++tickets_;
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Connections still open at shutdown are closed without being counted as tickets.
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

// Ports come in outlet order: seed_venue gives the port at index o to outlet o.
std::vector<std::uint16_t> OutletPrinters::ports() const {
    std::vector<std::uint16_t> ports;
    ports.reserve(kOutlets);
    for (const auto& p : printers_) ports.push_back(p.port());
    return ports;
}

std::int64_t OutletPrinters::tickets() const {
    std::int64_t tickets = 0;
    for (const auto& p : printers_) tickets += p.tickets();
    return tickets;
}

// --- The venue -----------------------------------------------------------------

namespace {

// The dish functions below derive everything from the index. The seeded rows, the order lines the
// tills send and the raw flow's rows therefore agree without a lookup; a change here reaches all
// three.
std::string item_id(int i) { return fmt::format("item-{:03}", i); }
std::string item_name(int i) { return fmt::format("Dish {:03}", i); }
// Prices run from 40 to 260 in steps of 10 and repeat every 23 dishes: dish 25 gives 25 % 23 = 2,
// so 60.
double item_price(int i) { return 40.0 + (i % 23) * 10.0; }
// The rate cycles with the index: dish 0 has 5, dish 1 has 12, dish 2 has 18, dish 3 has 5 again.
// Odd dishes are tax inclusive, so over six dishes each rate occurs in both forms.
double item_tax(int i) { return i % 3 == 0 ? 5.0 : (i % 3 == 1 ? 12.0 : 18.0); }
int item_inclusive(int i) { return i % 2; }

// Seeding has no way to go on with half a venue, so a failed statement prints its error and SQL
// and ends the process. The open transaction is then never committed. The length is passed to the
// format because a string_view need not end in a null byte.
void exec(db::Connection& c, std::string_view sql, const auto&... args) {
    if (auto r = c.execute(sql, args...); !r) {
        std::fprintf(stderr, "seed failed: %s\n  in %.*s\n", r.error().text().c_str(), static_cast<int>(sql.size()),
                     sql.data());
        std::terminate();
    }
}

// The adjacent raw strings join into one JSON array, so the comma at the end of the first piece is
// part of the data.
constexpr std::string_view kTillPermissions =
    R"(["orders:view","orders:create","orders:edit","orders:cancel_item","tables:view","bills:view",)"
    R"("bills:create","payments:create","credit_notes:view","credit_notes:create"])";
constexpr std::string_view kManagerPermissions =
    R"(["dashboard:view","tables:view","orders:view","bills:view","reports:view"])";

}  // namespace

Venue seed_venue(db::DbPool& pool, const std::vector<std::uint16_t>& printer_ports) {
    Venue venue;
    const std::string biz(kBusinessId);
    // Hashed once, ahead of the lock and the transaction, and stored for the whole staff. One PIN
    // therefore signs in the tills and the manager alike, and seeding pays for a single hash.
    const auto hash = access::hash_password(kPin);
    if (!hash) std::terminate();
    auto conn = pool.acquire();
    if (!conn) std::terminate();
    db::Connection& c = **conn;
    // Written on a pooled connection, so queued on the writer lock like
    // every writer besides the writer's own batches.
    std::lock_guard writers(pool.writer_lock());
    // The whole venue goes in as one transaction, so a run that dies midway leaves no partial
    // venue. The ids are fixed strings, so seeding needs a database that does not hold them yet.
    exec(c, "BEGIN IMMEDIATE");
    exec(c, "INSERT INTO organizations (id, name) VALUES ('org-day', 'Org')");
    exec(c,
         "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, 'org-day', 'Day', 'restaurant')",
         biz);
    for (int o = 0; o < kOutlets; ++o) {
        const std::string outlet = fmt::format("outlet-{}", o);
        venue.outlet_ids.push_back(outlet);
        exec(c, "INSERT INTO outlets (id, business_id, name) VALUES (?, ?, ?)", outlet, biz, "Outlet " + outlet);
        // at() throws when there are fewer ports than outlets, instead of reading past the end.
        const std::uint16_t port = printer_ports.at(static_cast<std::size_t>(o));
        exec(c,
             "INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, is_kot_printer) "
             "VALUES (?, ?, ?, ?, 'network', ?, 1)",
             fmt::format("printer-{}", o), biz, outlet, fmt::format("Kitchen {}", o),
             fmt::format("127.0.0.1:{}", port));
        venue.tables.emplace_back();
        // Integer division: tables left over when kTables does not divide evenly are not created.
        // RawFlow::flow picks among the first 20 tables of an outlet, so the quotient has to be at
        // least 20.
        for (int t = 0; t < kTables / kOutlets; ++t) {
            const std::string id = fmt::format("table-{}-{:02}", o, t);
            exec(c, "INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats) VALUES (?, ?, ?, ?, 4)",
                 id, biz, outlet, fmt::format("{}", t + 1));
            venue.tables.back().push_back(id);
        }
    }
    // The accounts a credit note's journal entry posts to.
    for (const auto& [code, name, type] :
         {std::tuple{"1010", "Cash", "asset"}, std::tuple{"1030", "Bank", "asset"},
          std::tuple{"2200", "GST payable", "liability"}, std::tuple{"4010", "Sales", "revenue"}}) {
        // The id is "acc-" plus the code, for example acc-1010. RawFlow's credit note names three
        // of these ids literally in its journal lines, so the codes cannot change on their own.
        exec(c, "INSERT INTO accounting_accounts (id, business_id, code, name, type) VALUES (?, ?, ?, ?, ?)",
             std::string("acc-") + code, biz, code, name, type);
    }
    // Ten categories, matching the `i % 10` that places the dishes below: dish 37 goes to cat-7.
    for (int k = 0; k < 10; ++k) {
        exec(c, "INSERT INTO categories (id, business_id, name, display_order) VALUES (?, ?, ?, ?)",
             fmt::format("cat-{}", k), biz, fmt::format("Category {}", k), k);
    }
    for (int i = 0; i < kItems; ++i) {
        exec(c,
             "INSERT INTO items (id, business_id, category_id, name, base_price, tax_rate, tax_inclusive, hsn_code) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, '996331')",
             item_id(i), biz, fmt::format("cat-{}", i % 10), item_name(i), item_price(i), item_tax(i),
             item_inclusive(i));
    }
    exec(c,
         "INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('role-till', ?, 'Waiter', 'waiter', ?)",
         biz, kTillPermissions);
    exec(c,
         "INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('role-manager', ?, 'Manager', "
         "'manager', ?)",
         biz, kManagerPermissions);
    venue.staff.resize(kOutlets);
    // Staff are dealt to the outlets in turn. Number 0 is the manager and is left out of
    // venue.staff, so outlet 0 gets its first till member only at s = kOutlets. kStaff must
    // therefore be greater than kOutlets, or login() would pick from an empty list.
    for (int s = 0; s < kStaff; ++s) {
        const bool manager = s == 0;
        const std::string outlet = venue.outlet_ids[static_cast<std::size_t>(s % kOutlets)];
        const Staff member{fmt::format("S{:02}", s), outlet};
        exec(c,
             "INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, outlet_id) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             fmt::format("staff-{:02}", s), biz, fmt::format("Staff {:02}", s), member.code, *hash,
             manager ? "role-manager" : "role-till", outlet);
        if (manager) venue.manager = member;
        else venue.staff[static_cast<std::size_t>(s % kOutlets)].push_back(member);
    }
    exec(c, "COMMIT");
    return venue;
}

// --- The tills ---------------------------------------------------------------

namespace {

struct Reply {
    unsigned status = 0;
    std::string body;
};

// One till: its connection, its staff member's token and the order it is on.
struct Till {
    // Tills spread over the outlets by index: with 3 outlets, till 4 works at outlet 1. The venue
    // is kept by reference and has to outlive the till.
    Till(std::uint16_t port, const Venue& v, int index, std::uint32_t seed)
        : client(port), venue(v), outlet(static_cast<std::size_t>(index % kOutlets)), rng(seed) {}

    test::HttpClient client;
    const Venue& venue;
    std::size_t outlet;
    std::mt19937 rng;
    // Written by this till's thread alone, and read by merge() once that thread has been joined.
    std::map<std::string, StepFigures> figures;
    Acknowledged acknowledged;
    // When false, the acknowledged lists stay empty, so a long run does not collect ids nobody
    // asked for.
    bool keep = false;
    std::int64_t flows = 0;

    // Bills so far across all tills: every 50th gets a credit note.
    std::atomic<std::int64_t>* bills_made = nullptr;

    // The flow in progress.
    std::int64_t flow = 0;
    std::string bill_id;
    double bill_total = 0;
    std::string order_id;
    std::int32_t round = 0;
    // The lines of the current order not yet cancelled, oldest first. change_quantity and
    // credit_note use the front one and cancel_line takes the back one, so the line that is
    // returned is never the one that was cancelled.
    std::vector<std::pair<std::string, double>> live_lines;  // id, quantity

    // Gives 0 to below - 1, so `below` must be at least 1.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); }

    // One timed request of a step; its 2xx answers are timed, the others
    // counted by status.
    std::optional<nlohmann::json> call(std::string_view step, const std::string& method, const std::string& path,
                                       const std::string& body = {}) {
        // A reference into the map, so a step that only fails still gets an entry. Steps with the
        // same name share one.
        StepFigures& f = figures[std::string(step)];
        const auto start = Clock::now();
        Reply reply;
        try {
            test::HeaderList headers;
            if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
            auto r = client.request(method, path, body, headers);
            reply = {r.status, std::move(r.body)};
        } catch (const std::exception& e) {
            // Status 0 stands for a request that got no answer, with the exception's text as its
            // body. It falls outside the 2xx range, so it is counted below like any other failure.
            reply = {0, e.what()};
        }
        // Taken before the JSON is parsed, so the figure covers the request and its reply but not
        // the till's own work on it.
        const double ms = ms_since(start);
        if (reply.status < 200 || reply.status >= 300) {
            // Failures are counted per status, while only the last body is kept, cut to 200 bytes.
            // The empty return tells the step function to end the flow.
            ++f.failures[reply.status];
            f.failure_body = reply.body.substr(0, 200);
            return std::nullopt;
        }
        f.ms.push_back(ms);
        auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
        // A 2xx answer that is not JSON becomes an empty object. It stays in the timings, and
        // steps that need an id then fail on contains() instead of on an exception.
        if (parsed.is_discarded()) return nlohmann::json::object();
        return parsed;
    }

    // The lines of one kitchen round: 2 or 3 dishes, one with an add-on.
    nlohmann::json round_lines() {
        nlohmann::json lines = nlohmann::json::array();
        // pick(2) gives 0 or 1, hence 2 or 3 lines. With at least two lines in the first round,
        // cancel_line later has one to take and still leaves one for the credit note.
        const int n = 2 + pick(2);
        for (int k = 0; k < n; ++k) {
            const int i = pick(kItems);
            nlohmann::json line = {{"item_id", item_id(i)},
                                   {"item_name", item_name(i)},
                                   {"quantity", 1 + pick(3)},
                                   {"unit_price", item_price(i)},
                                   {"batch_number", round}};
            if (k == 0) line["addons"] = nlohmann::json::array({{{"addon_name", "Extra cheese"}, {"price", 20}}});
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // Appends the order's lines from index `known` on and skips the ones already held. This relies
    // on the server listing lines in the order they were added. For example, with 3 lines held and
    // 5 in the reply, the ones at index 3 and 4 are taken.
    void take_lines(const nlohmann::json& order, std::size_t known) {
        if (!order.contains("items") || !order["items"].is_array()) return;
        const auto& items = order["items"];
        for (std::size_t k = known; k < items.size(); ++k) {
            const std::string id = items[k].value("id", "");
            live_lines.emplace_back(id, items[k].value("quantity", 0.0));
            if (keep) acknowledged.lines.push_back(id);
        }
    }
};

// --- The step table ----------------------------------------------------------
//
// Each step is one request of the real flow. A step that fails ends the
// flow; the till starts again with a login.

using StepFn = bool (*)(Till&);

bool login(Till& t) {
    // Staff are drawn from the till's own outlet. The old token is dropped before the request, so
    // a sign-in does not carry the token of the previous flow.
    const auto& staff = t.venue.staff[t.outlet];
    const Staff& who = staff[static_cast<std::size_t>(t.pick(static_cast<int>(staff.size())))];
    t.client.set_bearer(std::nullopt);
    const nlohmann::json body = {{"quick_code", who.code}, {"pin", kPin}, {"business_id", kBusinessId}};
    auto reply = t.call("pin_login", "POST", "/api/v1/auth/pin/login", body.dump());
    if (!reply || !reply->contains("token")) return false;
    t.client.set_bearer((*reply)["token"].get<std::string>());
    return true;
}

bool open_order(Till& t) {
    // A flow that failed midway leaves its lines and round number behind, so both are reset here.
    // The round has to be set before round_lines() runs, which writes it into each line as
    // batch_number.
    t.round = 1;
    t.live_lines.clear();
    const auto& tables = t.venue.tables[t.outlet];
    nlohmann::json body = {{"table_id", tables[static_cast<std::size_t>(t.pick(static_cast<int>(tables.size())))]},
                           {"guest_count", 1 + t.pick(6)},
                           {"status", "pending"},
                           {"items", t.round_lines()}};
    auto reply = t.call("open_order", "POST", "/api/v1/orders", body.dump());
    if (!reply || !reply->contains("id")) return false;
    t.order_id = (*reply)["id"].get<std::string>();
    // Recorded only once the server has answered with an id, so the acknowledged lists hold what
    // the server confirmed and not what was merely sent.
    if (t.keep) {
        t.acknowledged.orders.push_back({t.order_id, reply->value("order_number", ""), t.venue.outlet_ids[t.outlet]});
    }
    t.take_lines(*reply, 0);
    return true;
}

bool add_round(Till& t) {
    ++t.round;
    const nlohmann::json body = {{"items", t.round_lines()}};
    // The number of live lines serves as the index of the first new one. That holds only while no
    // line has been cancelled, which is why plan_flow puts the cancel after the last round.
    const std::size_t known = t.live_lines.size();
    auto reply = t.call("add_round", "POST", "/api/v1/orders/" + t.order_id + "/items", body.dump());
    if (!reply) return false;
    t.take_lines(*reply, known);
    return true;
}

bool print_kot(Till& t) {
    auto reply = t.call("print_kot", "POST", "/api/v1/orders/" + t.order_id + "/print-kot");
    if (!reply) return false;
    // The endpoint can answer 2xx and still report that printing failed. A missing `errors` field
    // counts as no errors, since operator[] adds a null and a null is empty. call() has already
    // stored the time by now, so such a request appears both in the timings and under failure 299.
    if (!reply->value("success", false) || !(*reply)["errors"].empty()) {
        auto& f = t.figures["print_kot"];
        ++f.failures[299];  // answered, but the ticket did not go out
        f.failure_body = reply->dump().substr(0, 200);
        return false;
    }
    // Every live line has now gone to the kitchen.
    if (t.keep) {
        // The whole list is added after each print, so ids repeat: after three prints the lines of
        // the first round are listed three times. Readers should treat `printed` as a set.
        for (const auto& [id, qty] : t.live_lines) t.acknowledged.printed.push_back(id);
    }
    return true;
}

bool change_quantity(Till& t) {
    if (t.live_lines.empty()) return false;
    auto& [id, qty] = t.live_lines.front();
    // The new quantity is sent as an absolute value, 3 becoming 4, and the local copy follows only
    // after the server has confirmed it.
    const double to = qty + 1;
    auto reply = t.call("change_quantity", "PUT", "/api/v1/orders/" + t.order_id + "/items/" + id,
                        nlohmann::json{{"quantity", to}}.dump());
    if (!reply) return false;
    qty = to;
    if (t.keep) t.acknowledged.quantities.emplace_back(id, to);
    return true;
}

bool cancel_line(Till& t) {
    // Keeps at least one live line on the order, which the credit note needs later.
    if (t.live_lines.size() < 2) return false;
    const std::string id = t.live_lines.back().first;
    auto reply = t.call("cancel_line", "DELETE", "/api/v1/orders/" + t.order_id + "/items/" + id);
    if (!reply) return false;
    t.live_lines.pop_back();
    if (t.keep) t.acknowledged.cancelled.push_back(id);
    return true;
}

bool bill(Till& t) {
    const nlohmann::json body = {{"order_ids", {t.order_id}}};
    auto reply = t.call("bill", "POST", "/api/v1/bills", body.dump());
    if (!reply || !reply->contains("id")) return false;
    t.bill_id = (*reply)["id"].get<std::string>();
    // The payments are worked out from the server's own total, not from the prices the till sent.
    // A reply without the field gives 0.
    t.bill_total = reply->value("total_amount", 0.0);
    if (t.keep) {
        t.acknowledged.bills.push_back(
            {t.bill_id, reply->value("bill_number", ""), t.venue.outlet_ids[t.outlet], t.bill_total});
    }
    return true;
}

// Part of the bill in cash, as its own payment.
double part_of(double total) { return std::round(total * 40.0) / 100.0; }

bool part_payment(Till& t) {
    const nlohmann::json body = {{"bill_id", t.bill_id}, {"amount", part_of(t.bill_total)}, {"payment_method", "cash"}};
    auto reply = t.call("payment", "POST", "/api/v1/payments", body.dump());
    if (!reply || !reply->contains("id")) return false;
    if (t.keep) t.acknowledged.payments.push_back((*reply)["id"].get<std::string>());
    return true;
}

// The rest by card as a second payment, which pays the bill.
bool last_payment(Till& t) {
    // The remainder is taken from the same rounded part, so the two payments add up to the bill:
    // 99.99 - 40 = 59.99. The second rounding removes the binary noise of the subtraction.
    const double rest = std::round((t.bill_total - part_of(t.bill_total)) * 100.0) / 100.0;
    const nlohmann::json body = {{"bill_id", t.bill_id}, {"amount", rest}, {"payment_method", "card"}};
    auto reply = t.call("payment", "POST", "/api/v1/payments", body.dump());
    if (!reply || !reply->contains("id")) return false;
    if (t.keep) {
        t.acknowledged.payments.push_back((*reply)["id"].get<std::string>());
        // The bill counts as settled only here, after the second payment; part_payment records
        // just its payment.
        t.acknowledged.settled.push_back(t.bill_id);
    }
    return true;
}

// Settling in one request with the bill split between two tenders.
bool settle_split(Till& t) {
    // The same 40/60 split as the two separate payments, so both ways of paying write comparable
    // amounts. No payment ids are recorded on this path, only the settled bill.
    const double part = part_of(t.bill_total);
    const double rest = std::round((t.bill_total - part) * 100.0) / 100.0;
    const nlohmann::json body = {{"payment_method", "split"},
                                 {"amount", t.bill_total},
                                 {"expected_total_amount", t.bill_total},
                                 {"split_payments",
                                  {{{"payment_method", "cash"}, {"amount", part}},
                                   {{"payment_method", "card"}, {"amount", rest}}}}};
    auto reply = t.call("settle", "PUT", "/api/v1/bills/" + t.bill_id + "/pay", body.dump());
    if (!reply) return false;
    if (t.keep) t.acknowledged.settled.push_back(t.bill_id);
    return true;
}

// Every 50th bill: one of its dishes comes back.
bool credit_note(Till& t) {
    // Returns one unit of the oldest live line. In a full flow change_quantity has raised that
    // line to at least 2, so one unit can come back.
    if (t.live_lines.empty()) return false;
    const nlohmann::json body = {{"bill_id", t.bill_id},
                                 {"reason", "Returned by the guest"},
                                 {"refund_type", "cash"},
                                 {"items", {{{"order_item_id", t.live_lines.front().first}, {"quantity", 1}}}}};
    auto reply = t.call("credit_note", "POST", "/api/v1/credit-notes", body.dump());
    if (!reply || !reply->contains("id")) return false;
    if (t.keep) {
        t.acknowledged.credit_notes.push_back({(*reply)["id"].get<std::string>(),
                                               reply->value("credit_note_number", ""), t.venue.outlet_ids[t.outlet],
                                               reply->value("total_amount", 0.0)});
    }
    return true;
}

struct StepDef {
    std::string_view name;
    StepFn run;
};

// The values are indexes into kSteps, so both lists must keep the same order. kStepKinds comes
// last and gives the array its size.
enum StepKind : std::size_t {
    kLogin,
    kOpenOrder,
    kAddRound,
    kPrintKot,
    kChangeQuantity,
    kCancelLine,
    kBill,
    kPartPayment,
    kLastPayment,
    kSettleSplit,
    kCreditNote,
    kStepKinds
};

// Both payment steps are named "payment", so their times fall into one figure. The names must
// match what the steps pass to call(), since run_till_day takes its list of step names from here.
constexpr StepDef kSteps[kStepKinds] = {
    {"pin_login", login},
    {"open_order", open_order},
    {"add_round", add_round},
    {"print_kot", print_kot},
    {"change_quantity", change_quantity},
    {"cancel_line", cancel_line},
    {"bill", bill},
    {"payment", part_payment},
    {"payment", last_payment},
    {"settle", settle_split},
    {"credit_note", credit_note},
};

// One flow: login, the order with its first round, 1 to 3 more rounds, each
// printed, a quantity change and a line cancel.
std::vector<StepKind> plan_flow(Till& t, bool with_login) {
    std::vector<StepKind> plan;
    if (with_login) plan.push_back(kLogin);
    plan.push_back(kOpenOrder);
    plan.push_back(kPrintKot);
    // pick(3) gives 0 to 2, so `rounds` is 2 to 4 including the one opened with the order. The
    // loop starts at 1 and adds 1 to 3 more.
    const int rounds = 2 + t.pick(3);
    for (int r = 1; r < rounds; ++r) {
        plan.push_back(kAddRound);
        plan.push_back(kPrintKot);
    }
    plan.push_back(kChangeQuantity);
    plan.push_back(kCancelLine);
    plan.push_back(kBill);
    // Half the bills are paid in two payments, half settled at once with
    // the two tenders.
    if (++t.flow % 2 == 0) {
        plan.push_back(kPartPayment);
        plan.push_back(kLastPayment);
    } else {
        plan.push_back(kSettleSplit);
    }
    return plan;
}

// Adds one till's figures and lists to the result. It takes no lock, so the till's thread must
// have been joined before.
void merge(TillDayResult& into, Till& till) {
    for (auto& [name, f] : till.figures) {
        StepFigures& to = into.steps[name];
        to.ms.insert(to.ms.end(), f.ms.begin(), f.ms.end());
        for (const auto& [status, n] : f.failures) to.failures[status] += n;
        if (!f.failure_body.empty()) to.failure_body = f.failure_body;
    }
    into.flows += till.flows;
    auto& a = into.acknowledged;
    auto& b = till.acknowledged;
    a.orders.insert(a.orders.end(), b.orders.begin(), b.orders.end());
    a.lines.insert(a.lines.end(), b.lines.begin(), b.lines.end());
    a.quantities.insert(a.quantities.end(), b.quantities.begin(), b.quantities.end());
    a.cancelled.insert(a.cancelled.end(), b.cancelled.begin(), b.cancelled.end());
    a.printed.insert(a.printed.end(), b.printed.begin(), b.printed.end());
    a.bills.insert(a.bills.end(), b.bills.begin(), b.bills.end());
    a.payments.insert(a.payments.end(), b.payments.begin(), b.payments.end());
    a.settled.insert(a.settled.end(), b.settled.begin(), b.settled.end());
    a.credit_notes.insert(a.credit_notes.end(), b.credit_notes.begin(), b.credit_notes.end());
}

}  // namespace

TillDayResult run_till_day(const Venue& venue, const TillDayOptions& options) {
    TillDayResult result;
    for (const StepDef& s : kSteps) {
        // The two payment steps share a name, so duplicates are skipped while the order of the
        // flow is kept.
        if (std::find(result.step_names.begin(), result.step_names.end(), s.name) == result.step_names.end())
            result.step_names.emplace_back(s.name);
    }
    result.step_names.emplace_back("dashboard");
    result.step_names.emplace_back("floor");

    // Set once the till threads have been joined, so what it ends is the manager and probe loops.
    // The tills themselves stop on the duration or on options.stop.
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> bills_made{0};
    auto over = [&] { return done.load() || (options.stop && options.stop->load()); };
    const auto started = Clock::now();

    std::vector<std::unique_ptr<Till>> tills;
    // The tills are held by pointer, so their addresses stay fixed while the threads use them.
    // Each gets its own seed: with options.seed 2, till 3 draws from 2 * 7919 + 3 = 15841, so its
    // random choices repeat from run to run.
    for (int i = 0; i < options.tills; ++i) {
        tills.push_back(
            std::make_unique<Till>(options.port, venue, i, options.seed * 7919u + static_cast<unsigned>(i)));
        tills.back()->keep = options.keep_acknowledged;
        tills.back()->bills_made = &bills_made;
    }
    std::vector<std::thread> threads;
    threads.reserve(tills.size());
    std::atomic<int> signed_in_tills{0};
    // With tokens kept, the day starts once every till has signed in; the
    // tier's time and flows are counted from then.
    std::atomic<Clock::rep> day_started{0};
    for (auto& till : tills) {
        // Spreads the tills evenly over one gap, so they do not send in step: 4 tills with a gap
        // of 1000 ms start at 0, 250, 500 and 750 ms. threads.size() is read before this till's
        // thread is added and so equals its index.
        const auto offset = options.step_gap * static_cast<int>(threads.size()) / std::max(options.tills, 1);
        threads.emplace_back([&, t = till.get(), offset] {
            bool signed_in = false;
            auto day_start = started;
            if (!options.login_every_flow) {
                // Tokens kept: every till signs in before the day starts
                // (sixty-four PIN hashes at once are a morning's work, not a
                // step of the evening, and would take the first second or
                // more of a 64-till tier, less of a smaller one).
                signed_in = kSteps[kLogin].run(*t);
                // A till counts here even when its sign-in failed; otherwise the others would wait
                // for it until stopped. The last one to arrive opens the day for everyone. A till
                // that failed still has signed_in false and plans a login into its flow.
                if (signed_in_tills.fetch_add(1) + 1 == options.tills) {
                    day_started = Clock::now().time_since_epoch().count();
                }
                while (day_started.load() == 0 && !over()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const Clock::rep at = day_started.load();
                // Still 0 only when the wait was cut short by a stop, and the loop below then ends
                // at once.
                day_start = at != 0 ? Clock::time_point(Clock::duration(at)) : Clock::now();
            }
            // Open loop: the time the next step is due.
            auto due = day_start + offset;
            auto run_step = [&](StepKind kind) {
                // The due time moves on by one gap whatever the step took. With a gap of 100 ms
                // and a step of 250 ms, the next steps run without a pause until the till has
                // caught up. The time a step started late is not part of its figure, because
                // call() takes its own start. With a gap of 0 steps follow each other directly.
                if (options.step_gap.count() > 0) {
                    std::this_thread::sleep_until(due);
                    due += options.step_gap;
                }
                return kSteps[kind].run(*t);
            };
            // Duration and stop are checked between flows only. A flow under way is finished, so a
            // run lasts somewhat longer than options.duration.
            while (Clock::now() - day_start < options.duration && !over()) {
                bool whole = true;
                for (StepKind kind : plan_flow(*t, options.login_every_flow || !signed_in)) {
                    if (!run_step(kind)) {
                        whole = false;
                        break;
                    }
                }
                // fetch_add returns the count before this flow, so the flow that sees 49 is the
                // 50th of all tills together, and the atomic gives that turn to exactly one till.
                // A failed credit note leaves the flow uncounted although its bill exists.
                if (whole && t->bills_made->fetch_add(1) % 50 == 49) whole = run_step(kCreditNote);
                if (whole) {
                    // Set only after a whole flow, so a till that signed in within a flow that
                    // later broke will sign in again.
                    signed_in = true;
                    ++t->flows;
                } else {
                    // A server that is down is not hammered.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }

    // The manager at the back office: the dashboard and the floor of each
    // outlet in turn.
    std::thread manager;
    std::unique_ptr<Till> desk;
    if (options.manager) {
        // A Till used only for its client and figures. Its bills_made pointer stays null, so no
        // flow may be run on it.
        desk = std::make_unique<Till>(options.port, venue, 0, options.seed);
        manager = std::thread([&, t = desk.get()] {
            bool signed_in = false;
            std::size_t o = 0;
            while (!done.load()) {
                if (!signed_in) {
                    const nlohmann::json body = {{"quick_code", venue.manager.code},
                                                 {"pin", kPin},
                                                 {"business_id", kBusinessId}};
                    // Signing in is repeated after each manager_gap until a token arrives, and
                    // that token then serves for the rest of the day. The step has its own name
                    // and is not added to step_names.
                    auto reply = t->call("manager_login", "POST", "/api/v1/auth/pin/login", body.dump());
                    if (reply && reply->contains("token")) {
                        t->client.set_bearer((*reply)["token"].get<std::string>());
                        signed_in = true;
                    } else {
                        std::this_thread::sleep_for(options.manager_gap);
                        continue;
                    }
                }
                // Takes the outlets in turn, one per pass, and starts over after the last.
                const std::string& outlet = venue.outlet_ids[o++ % venue.outlet_ids.size()];
                (void)t->call("dashboard", "GET",
                              "/api/v1/reports/dashboard?outlet_id=" + outlet + options.dashboard_range);
                (void)t->call("floor", "GET", "/api/v1/tables?outlet_id=" + outlet);
                std::this_thread::sleep_for(options.manager_gap);
            }
        });
    }
    std::thread probe;
    if (options.manager) {
        probe = std::thread([&] {
            // The probe has a client of its own, so its times are not held up behind the manager's
            // requests.
            test::HttpClient client(options.port);
            while (!done.load()) {
                const auto start = Clock::now();
                unsigned status = 0;
                try {
                    status = client.get("/health").status;
                } catch (const std::exception&) {
                    status = 0;  // counted as a failed probe below
                }
                // Only answers with status 200 are timed. These two fields of the result are
                // written by this thread alone until it is joined.
                if (status == 200) result.health_ms.push_back(ms_since(start));
                else ++result.health_failures;
                std::this_thread::sleep_for(options.health_gap);
            }
        });
    }

    for (auto& t : threads) t.join();
    const Clock::rep at = day_started.load();
    // Measured when the last till has finished and before the manager and the probe are joined,
    // because either may still be sleeping out its gap. Without a common day start the time runs
    // from `started`.
    result.seconds = std::chrono::duration<double>(Clock::now() -
                                                   (at != 0 ? Clock::time_point(Clock::duration(at)) : started))
                         .count();
    done = true;
    if (manager.joinable()) manager.join();
    if (probe.joinable()) probe.join();
    // All threads that wrote figures have been joined by now, which is what lets merge() go
    // without a lock.
    for (auto& till : tills) merge(result, *till);
    if (desk) {
        desk->flows = 0;
        merge(result, *desk);
    }
    return result;
}

// --- The raw figure ------------------------------------------------------------

namespace {

// Runs the statements of a flow directly on one connection. Methods stop at the first statement
// that fails and return false with a transaction possibly still open; raw_flows_per_second then
// rolls back. Amounts are fixed where the real ones would have to be computed.
struct RawFlow {
    db::Connection& c;
    const Venue& venue;
    // A fixed seed, so each run draws the same dishes and quantities. The row ids are new UUIDs,
    // which lets runs share a database.
    std::mt19937 rng{7};
    std::string now = "2026-12-17T12:00:00.000+00:00";
    // Bill and credit note numbers go on from the last run on the same
    // database.
    std::int64_t bills = 0;

    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); }

    bool ok(const auto& r) { return static_cast<bool>(r); }

    bool login(const std::string& outlet) {
        // Gives staff-01 up to the last number and leaves out staff-00, the manager. The member
        // need not belong to the outlet.
        const std::string staff = fmt::format("staff-{:02}", 1 + pick(kStaff - 1));
        const std::string event = base::new_uuid_v4();
        // Four commits: the reset of the PIN counters, two single statements that commit by
        // themselves, and the login event together with its sync row.
        return ok(c.execute("BEGIN IMMEDIATE")) &&
               ok(c.execute("UPDATE staff_members SET pin_failed_attempts = 0, pin_locked_until = NULL WHERE id = ?",
                            staff)) &&
               ok(c.execute("COMMIT")) &&
               ok(c.execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('raw_business', ?)",
                            std::string(kBusinessId))) &&
               ok(c.execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('raw_outlet', ?)", outlet)) &&
               ok(c.execute("BEGIN IMMEDIATE")) &&
               ok(c.execute("INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, "
                            "business_date, created_at) VALUES (?, ?, ?, ?, 'login', '2026-12-17', ?)",
                            event, std::string(kBusinessId), outlet, staff, now)) &&
               ok(c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                            "VALUES ('staff_login_event', ?, 'upsert', ?)",
                            event, now)) &&
               ok(c.execute("COMMIT"));
    }

    // The lines of one round with their add-on and sync rows; the ids go to
    // `lines`.
    bool write_round(const std::string& order, int round, std::vector<std::string>& lines) {
        const int n = 2 + pick(2);
        for (int k = 0; k < n; ++k) {
            const int i = pick(kItems);
            const std::string line = base::new_uuid_v4();
            const double qty = 1 + pick(3);
            // item_total includes the add-on of the first line: 3 of dish 2 at 60 give 180, plus
            // 20 makes 200.
            if (!c.execute("INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, "
                           "variant_name, quantity, original_quantity, unit, unit_price, unit_mrp, item_total, "
                           "tax_rate, tax_inclusive, hsn_code, notes, batch_number, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, NULL, ?, NULL, ?, NULL, 'pcs', ?, NULL, ?, ?, ?, '996331', NULL, ?, "
                           "?, ?)",
                           line, std::string(kBusinessId), order, item_id(i), item_name(i), qty, item_price(i),
                           qty * item_price(i) + (k == 0 ? 20 : 0), item_tax(i), item_inclusive(i), round, now, now))
                return false;
            if (!c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                           "VALUES ('order_item', ?, 'upsert', ?)",
                           line, now))
                return false;
            if (k == 0) {
                const std::string addon = base::new_uuid_v4();
                if (!c.execute("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_id, addon_name, "
                               "price, created_at, updated_at) VALUES (?, ?, ?, NULL, 'Extra cheese', 20, ?, ?)",
                               addon, std::string(kBusinessId), line, now, now))
                    return false;
                if (!c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                               "VALUES ('order_item_addon', ?, 'upsert', ?)",
                               addon, now))
                    return false;
            }
            lines.push_back(line);
        }
        return ok(
            c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                      "VALUES ('order', ?, 'upsert', ?)",
                      order, now));
    }

    // Writes constant totals, 400 + 20 = 420, whatever the lines add up to. The bill uses the same
    // figures, so order and bill agree.
    bool totals(const std::string& order) {
        return ok(
            c.execute("UPDATE orders SET subtotal = 400, total_tax_amount = 20, total_amount = 420, "
                      "cgst_amount = 10, sgst_amount = 10, tax_breakdown = '{\"5%\":20}', updated_at = ? "
                      "WHERE id = ?",
                      now, order));
    }

    // `from` is the index of the first line not yet printed, so earlier rounds are not updated
    // again.
    bool print(const std::vector<std::string>& lines, std::size_t from) {
        if (!c.execute("BEGIN IMMEDIATE")) return false;
        for (std::size_t k = from; k < lines.size(); ++k) {
            if (!c.execute("UPDATE order_items SET kot_sent = 1 WHERE id = ?", lines[k])) return false;
        }
        return ok(c.execute("COMMIT"));
    }

    bool line_change(const std::string& order, const std::string& line, bool cancel) {
        // Raising the quantity adds one unit price to the total and leaves the add-on's share
        // alone: a line of 200 with 3 units at 60 becomes 260 with 4. A cancelled line is only
        // stamped and keeps its row.
        const bool changed = cancel
                                 ? ok(c.execute("UPDATE order_items SET cancelled_at = ?, updated_at = ? WHERE id = ?",
                                                now, now, line))
                                 : ok(c.execute(
                                       "UPDATE order_items SET quantity = quantity + 1, item_total = item_total + "
                                       "unit_price, updated_at = ? WHERE id = ?",
                                       now, line));
        // The line and the totals commit as single statements before the transaction, which holds
        // only the two sync rows. That makes three commits per change.
        return changed && totals(order) && ok(c.execute("BEGIN IMMEDIATE")) &&
               ok(c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                            "VALUES ('order_item', ?, 'upsert', ?)",
                            line, now)) &&
               ok(c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                            "VALUES ('order', ?, 'upsert', ?)",
                            order, now)) &&
               ok(c.execute("COMMIT"));
    }

    // Queues one entity for sync, inside whatever transaction the caller has open.
    bool sync_row(std::string_view type, const std::string& id) {
        return ok(
            c.execute("INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                      "VALUES (?, ?, 'upsert', ?)",
                      type, id, now));
    }

    bool payment(const std::string& bill, double amount, std::string_view method) {
        const std::string id = base::new_uuid_v4();
        return ok(c.execute("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, "
                            "business_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, '2026-12-17', ?, ?)",
                            id, std::string(kBusinessId), bill, amount, method, now, now)) &&
               sync_row("payment", id);
    }

    // The bill with its number, the order marked billed; then the two
    // tenders, in two payments or in one settlement that also frees the
    // table; every 50th bill a credit note of one dish with its journal.
    bool bill_and_pay(const std::string& outlet, const std::string& order, const std::string& line) {
        // Raised first because the bill number and both choices below depend on it: bill 7 becomes
        // RAW0000000000007 and is settled in one go.
        ++bills;
        const std::string bill = base::new_uuid_v4();
        if (!c.execute("BEGIN IMMEDIATE") ||
            !c.execute("INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, total_tax_amount, "
                       "total_amount, status, order_ids, business_date, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, 400, 20, 420, 'unpaid', ?, '2026-12-17', ?, ?)",
                       bill, std::string(kBusinessId), outlet, fmt::format("RAW{:013}", bills), "[\"" + order + "\"]",
                       now, now) ||
            !c.execute("UPDATE orders SET status = 'billed', bill_id = ?, updated_at = ? WHERE id = ?", bill, now,
                       order) ||
            !sync_row("bill", bill) || !sync_row("order", order) || !c.execute("COMMIT"))
            return false;
        if (bills % 2 == 0) {
            // 168 and 252 are the 40/60 split of 420. Each payment has its own transaction: the
            // first leaves the bill partial at 168, the second brings paid_amount to 420 and marks
            // it paid.
            for (const auto& [amount, method] : {std::pair{168.0, "cash"}, std::pair{252.0, "card"}}) {
                if (!c.execute("BEGIN IMMEDIATE") || !payment(bill, amount, method) ||
                    !c.execute("UPDATE bills SET paid_amount = paid_amount + ?, status = ?, updated_at = ? "
                               "WHERE id = ?",
                               amount, amount == 168.0 ? "partial" : "paid", now, bill) ||
                    !sync_row("bill", bill) || !c.execute("COMMIT"))
                    return false;
            }
        } else if (!c.execute("BEGIN IMMEDIATE") ||
                   !c.execute("UPDATE bills SET paid_amount = 420, status = 'paid', updated_at = ? WHERE id = ?", now,
                              bill) ||
                   !payment(bill, 168, "cash") || !payment(bill, 252, "card") ||
                   !c.execute("UPDATE orders SET status = 'paid', updated_at = ? WHERE bill_id = ?", now, bill) ||
                   !c.execute("UPDATE venue_tables SET status = 'vacant', updated_at = ? WHERE id = "
                              "(SELECT table_id FROM orders WHERE id = ?)",
                              now, order) ||
                   !sync_row("bill", bill) || !sync_row("order", order) || !c.execute("COMMIT")) {
            return false;
        }
        // A multiple of 50 is even, so in this run a credit note always follows a bill paid in two
        // payments.
        if (bills % 50 != 0) return true;
        const std::string note = base::new_uuid_v4();
        const std::string item = base::new_uuid_v4();
        const std::string entry = base::new_uuid_v4();
        // One transaction for the note, its item, the journal and the sync rows. The journal
        // balances: 42 credited to acc-1010 against 40 and 2 debited. The item is copied from the
        // order line by its id, so `line` must be one that was written.
        return ok(c.execute("BEGIN IMMEDIATE")) &&
               ok(c.execute("INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, "
                            "subtotal, total_tax_amount, total_amount, reason, refund_type, status, business_date, "
                            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 40, 2, 42, 'Returned', 'cash', 'issued', "
                            "'2026-12-17', ?, ?)",
                            note, std::string(kBusinessId), outlet, bill, fmt::format("RAWCN{:011}", bills), now,
                            now)) &&
               ok(c.execute("INSERT INTO credit_note_items (id, credit_note_id, business_id, item_id, item_name, "
                            "quantity, unit_price, item_total, tax_rate, created_at, updated_at) "
                            "SELECT ?, ?, business_id, item_id, item_name, 1, unit_price, unit_price, tax_rate, ?, ? "
                            "FROM order_items WHERE id = ?",
                            item, note, now, now, line)) &&
               ok(c.execute("INSERT INTO journal_entries (id, business_id, outlet_id, entry_date, description, "
                            "reference_type, reference_id) VALUES (?, ?, ?, '2026-12-17', 'Sales return', "
                            "'credit_note', ?)",
                            entry, std::string(kBusinessId), outlet, note)) &&
               ok(c.execute("INSERT INTO journal_lines (id, journal_entry_id, account_id, direction, amount, "
                            "description) VALUES (?, ?, 'acc-1010', 'credit', 42, 'Refund'), "
                            "(?, ?, 'acc-4010', 'debit', 40, 'Sales return'), "
                            "(?, ?, 'acc-2200', 'debit', 2, 'Sales return')",
                            base::new_uuid_v4(), entry, base::new_uuid_v4(), entry, base::new_uuid_v4(), entry)) &&
               sync_row("credit_note_item", item) && sync_row("credit_note", note) && ok(c.execute("COMMIT"));
    }

    bool flow() {
        const std::size_t o = static_cast<std::size_t>(pick(kOutlets));
        const std::string& outlet = venue.outlet_ids[o];
        if (!login(outlet)) return false;
        const std::string order = base::new_uuid_v4();
        std::vector<std::string> lines;
        // The counter, the order and its first round share a transaction, so a failure does not
        // use up an order number.
        if (!c.execute("BEGIN IMMEDIATE")) return false;
        // The first order of an outlet inserts the counter at 1 and later ones raise it. RETURNING
        // hands back the new value in the same statement, without a second read.
        const auto number = c.query_scalar<std::int64_t>(
            "INSERT INTO order_daily_counters (business_id, outlet_id, date, counter) VALUES (?, ?, '2026-12-17', 1) "
            "ON CONFLICT(business_id, outlet_id, date) DO UPDATE SET counter = counter + 1 RETURNING counter",
            std::string(kBusinessId), outlet);
        if (!number) return false;
        // The table is one of the first 20 of the outlet; seed_venue has to have created that
        // many.
        if (!c.execute("INSERT INTO orders (id, business_id, outlet_id, table_id, customer_id, session_id, "
                       "order_number, status, business_date, created_by_member_biz_id, guest_count, created_at, "
                       "updated_at) VALUES (?, ?, ?, ?, NULL, NULL, ?, 'pending', '2026-12-17', 'staff', 2, ?, ?)",
                       order, std::string(kBusinessId), outlet, venue.tables[o][static_cast<std::size_t>(pick(20))],
                       fmt::format("RAW-{}-{}", outlet, *number), now, now))
            return false;
        if (!write_round(order, 1, lines) || !c.execute("COMMIT") || !totals(order)) return false;
        if (!print(lines, 0)) return false;
        // 2 to 4 rounds in all, the same spread as plan_flow, each with its own commit, totals and
        // print.
        const int rounds = 2 + pick(3);
        for (int r = 2; r <= rounds; ++r) {
            const std::size_t known = lines.size();
            if (!c.execute("BEGIN IMMEDIATE") || !write_round(order, r, lines) || !c.execute("COMMIT") ||
                !totals(order) || !print(lines, known))
                return false;
        }
        // The first line is raised and the last one cancelled. With two rounds or more these are
        // different lines, so the first is still there for the credit note.
        return line_change(order, lines.front(), false) && line_change(order, lines.back(), true) &&
               bill_and_pay(outlet, order, lines.front());
    }
};

}  // namespace

double raw_flows_per_second(db::DbPool& pool, const Venue& venue, std::chrono::milliseconds duration) {
    auto conn = pool.acquire();
    if (!conn) return 0;
    RawFlow raw{**conn, venue};
    // Continues the numbering from the bills already stored: with 120 of them, the next is number
    // 121. If the count fails, numbering starts from 1.
    if (auto made = raw.c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM bills")) raw.bills = *made;
    std::int64_t flows = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
        // Queued on the pool's writer lock like the server's writers, which
        // lets the pool's checkpoints catch up between flows.
        std::unique_lock writer(pool.writer_lock());
        // The error text is read before ROLLBACK, which is itself a statement on the same
        // connection. One failed flow voids the whole figure: the result is 0, not the rate so
        // far.
        if (!raw.flow()) {
            std::fprintf(stderr, "raw flow failed: %s\n", raw.c.last_error().text().c_str());
            (void)raw.c.execute("ROLLBACK");
            return 0;
        }
        ++flows;
    }
    // Divides by the time really spent, including the overrun of the last flow: 500 flows in 10.02
    // s give 49.9, not 50.
    return static_cast<double>(flows) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The one-minute average, or -1 when the system does not provide it.
double load_average() {
    double loads[1];
    return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

TillDayOptions tier_day(std::uint16_t port, int tills, std::chrono::milliseconds duration) {
    TillDayOptions day;
    day.port = port;
    day.tills = tills;
    // The number of tills is the seed, so a tier repeats its own choices on each run while tiers
    // of different size draw different ones.
    day.seed = static_cast<std::uint32_t>(tills);
    day.login_every_flow = false;
    day.duration = duration;
    return day;
}

// Collects the times of the order, kitchen and payment steps in one list. Sign-ins and the
// manager's requests are left out, as they are not till steps. The list is grouped by step and not
// sorted, so a percentile needs a sort first.
std::vector<double> till_step_times(const TillDayResult& r) {
    std::vector<double> all;
    for (const auto& [name, f] : r.steps) {
        if (name == "pin_login" || name == "manager_login" || name == "dashboard" || name == "floor") continue;
        all.insert(all.end(), f.ms.begin(), f.ms.end());
    }
    return all;
}

// "1,8,64" gives 1, 8 and 64. Empty text gives no tiers and a trailing comma adds none, but an
// empty or non-numeric piece in between becomes 0: "1,,8" gives 1, 0 and 8. The copy into a string
// is needed because atoi reads up to a null byte.
std::vector<int> parse_tiers(std::string_view text) {
    std::vector<int> tiers;
    while (!text.empty()) {
        const auto comma = text.find(',');
        tiers.push_back(std::atoi(std::string(text.substr(0, comma)).c_str()));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return tiers;
}

}  // namespace plivon::bench
