// The statements of a till's evening (an order on a table, kitchen rounds and
// their tickets, a quantity change and a cancel, a move to another table, the
// bill, its payments and settlement, a credit note, and the lists a till
// polls), recorded while the real server runs them, must not get slower as
// the outlet's sales pile up: none of them may walk a table that grows with
// sales, by its plan or by the work it does on a database with a history.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/loopback_printer.hpp"
#include "support/staff_fixture.hpp"
#include "support/statement_log.hpp"
#include "support/wait.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Tables that gain rows with every sale, shift or business day. A full walk
// of any of them costs a till step more each day; menu, staff, printers,
// tables and settings stay the size the outlet is.
const std::set<std::string, std::less<>> kGrowingTables = {
    "orders",
    "order_items",
    "order_item_addons",
    "bills",
    "bill_payments",
    "credit_notes",
    "credit_note_items",
    "coupon_redemptions",
    "loyalty_transactions",
    "inventory_transactions",
    "journal_entries",
    "journal_lines",
    "audit_log",
    "pending_sync",
    "sync_history",
    "sync_errors",
    "staff_login_events",
    "staff_cash_shifts",
    "business_sessions",
    "order_daily_counters",
    "held_orders",
    "held_order_items",
    "petty_cash_transactions",
    "notifications",
    "device_log_queue",
    "kept_day_leftovers",
    "report_item_days",
    "customers",
};

// Statements that do not read tables: transaction control and settings.
bool reads_no_table(std::string_view sql) {
    static const std::regex control(R"(^\s*(BEGIN|COMMIT|END|ROLLBACK|SAVEPOINT|RELEASE|PRAGMA)\b)", std::regex::icase);
    return std::regex_search(sql.begin(), sql.end(), control);
}

// The names a statement gives a growing table: the table's own and the
// alias written right after it ("orders o", "bills AS b").
std::map<std::string, std::string> growing_names(const std::string& sql) {
    static const std::set<std::string> keywords = {"where",   "set",    "on",        "join",      "left",   "inner",
                                                   "cross",   "using",  "values",    "group",     "order",  "limit",
                                                   "union",   "select", "and",       "or",        "as",     "natural",
                                                   "indexed", "not",    "returning", "full",      "right",  "outer",
                                                   "except",  "window", "having",    "intersect", "default"};
    struct Word {
        std::size_t at;
        std::string text;
    };
    std::vector<Word> words;
    static const std::regex word(R"([A-Za-z_]\w*)");
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), word); it != std::sregex_iterator(); ++it) {
        words.push_back({static_cast<std::size_t>(it->position()), it->str()});
    }
    const auto lower = [](std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    // Only blanks between two words: the second may name the first.
    const auto adjacent = [&](std::size_t a, std::size_t b) {
        const std::size_t end = words[a].at + words[a].text.size();
        return sql.find_first_not_of(" \t\r\n", end) == words[b].at;
    };
    std::map<std::string, std::string> names;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& table = words[i].text;
        if (!kGrowingTables.contains(table)) continue;
        names[table] = table;
        std::size_t next = i + 1;
        if (next < words.size() && adjacent(i, next) && lower(words[next].text) == "as") ++next;
        if (next < words.size() && adjacent(next - 1, next) && !keywords.contains(lower(words[next].text))) {
            names[words[next].text] = table;
        }
    }
    return names;
}

// EXPLAIN QUERY PLAN of one statement as it was prepared (parameters
// unbound); empty with `error` set when it cannot be explained.
std::vector<std::string> plan_of(db::Connection& conn, const std::string& sql, std::string& error) {
    std::vector<std::string> details;
    sqlite3_stmt* stmt = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(conn.raw(), explain.c_str(), static_cast<int>(explain.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(conn.raw());
        sqlite3_finalize(stmt);
        return details;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 3);
        details.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return details;
}

class TillStepPlans : public ServerFixture {
protected:
    void SetUp() override {
        // Before the server opens its connections, so all of them are traced.
        log_ = &test::StatementLog::install();
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}});
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, "
            "is_kot_printer) VALUES ('p-kitchen', 'biz-1', 'out-1', 'Kitchen', 'network', ?, 1)",
            kitchen_.address());
        for (int i = 0; i < 4; ++i) {
            run("INSERT INTO items (id, business_id, name, base_price, tax_rate, tax_inclusive) VALUES (?, 'biz-1', "
                "?, ?, 5, 0)",
                fmt::format("it-{}", i), fmt::format("Dish {}", i), 100 + 10 * i);
        }
        for (int t = 1; t <= 4; ++t) {
            run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats) VALUES (?, 'biz-1', "
                "'out-1', ?, 4)",
                fmt::format("tb-{}", t), std::to_string(t));
        }
    }

    // A document number's space (the prefix and year before its serial) and
    // the width of the serial, read from the first number of a space: serial
    // 1, written with zeros before it.
    struct NumberSpace {
        std::string head;
        int width = 0;
    };
    static NumberSpace space_of(const std::string& first_number) {
        EXPECT_TRUE(first_number.ends_with('1')) << first_number;
        const std::size_t serial = first_number.find_last_not_of('0', first_number.size() - 2) + 1;
        return {first_number.substr(0, serial), static_cast<int>(first_number.size() - serial)};
    }

    // Past days of sales at out-1, as a year of them would lie in the
    // tables: per bill one order of four lines, two payments, an audit entry
    // and an unsent outbox row; every 10th bill has a credit note and every
    // 10th order was cancelled unbilled; each day has its closed session.
    // Bills and credit notes are numbered in the spaces of the evening's own
    // (the same financial year), below them.
    void history(int bills) {
        ASSERT_FALSE(bill_space_.head.empty() || credit_note_space_.head.empty()) << "no evening ran yet";
        auto tx = server_->pool().acquire();
        ASSERT_TRUE(tx.has_value());
        db::Connection& c = **tx;
        const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
        const auto numbered = [](const NumberSpace& space, std::string_view serial) {
            return fmt::format("'{}' || printf('%0{}d', {})", space.head, space.width, serial);
        };
        const std::string day = "date('2025-02-27', '-' || (i / 300) || ' days')";
        // Built once a run; written as the SQL they make.
        // NOLINTBEGIN(performance-inefficient-string-concatenation)
        for (const std::string& body : {
                 "INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, total_tax_amount, "
                 "total_amount, paid_amount, status, order_ids, business_date, created_at, updated_at) SELECT "
                 "'h-b-' || i, 'biz-1', 'out-1', " +
                     numbered(bill_space_, "i + 10") + ", 400, 20, 420, 420, 'paid', json_array('h-o-' || i), " + day +
                     ", " + day + " || 'T12:00:00.000Z', " + day + " || 'T12:00:00.000Z' FROM n",
                 "INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, status, subtotal, "
                 "total_amount, total_tax_amount, business_date, bill_id, created_at, updated_at) SELECT 'h-o-' || "
                 "i, 'biz-1', 'out-1', 'tb-' || (1 + i % 4), 'HO-' || i, 'paid', 400, 420, 20, " +
                     day + ", 'h-b-' || i, " + day + " || 'T11:00:00.000Z', " + day + " || 'T12:00:00.000Z' FROM n",
                 std::string("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, "
                             "unit_price, item_total, tax_rate, kot_sent) SELECT 'h-l-' || i || '-' || k, 'biz-1', "
                             "'h-o-' || i, 'it-' || k, 'Dish ' || k, 1, 100, 100, 5, 1 FROM n, (SELECT 0 AS k UNION "
                             "ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)"),
                 "INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) "
                 "SELECT 'h-p-' || i || '-' || k, 'biz-1', 'h-b-' || i, 210, CASE k WHEN 1 THEN 'cash' ELSE "
                 "'card' END, " +
                     day + " FROM n, (SELECT 1 AS k UNION ALL SELECT 2)",
                 "INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, total_amount, "
                 "reason, refund_type, business_date) SELECT 'h-c-' || i, 'biz-1', 'out-1', 'h-b-' || i, " +
                     numbered(credit_note_space_, "i / 10 + 10") + ", 100, 'Returned', 'cash', " + day +
                     " FROM n WHERE i % 10 = 0",
                 "INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, status, subtotal, "
                 "total_amount, business_date, created_at, updated_at) SELECT 'h-x-' || i, 'biz-1', 'out-1', 'tb-' "
                 "|| (1 + i % 4), 'HX-' || i, 'cancelled', 100, 100, " +
                     day + ", " + day + " || 'T11:30:00.000Z', " + day + " || 'T11:40:00.000Z' FROM n WHERE i % 10 = 0",
                 "INSERT INTO business_sessions (id, business_id, outlet_id, business_date, shift_name, status, "
                 "opened_at, closed_at) SELECT 'h-s-' || i, 'biz-1', 'out-1', " +
                     day + ", 'Full Day', 'closed', " + day + " || 'T06:00:00.000Z', " + day +
                     " || 'T23:00:00.000Z' FROM n WHERE i % 300 = 0",
                 std::string("INSERT INTO audit_log (id, business_id, outlet_id, entity_type, entity_id, action, "
                             "created_at) SELECT 'h-a-' || i, 'biz-1', 'out-1', 'bill', 'h-b-' || i, 'paid', "
                             "'2025-01-01 12:00:00' FROM n"),
                 std::string("INSERT INTO pending_sync (entity_type, entity_id, operation) SELECT 'bills', 'h-b-' "
                             "|| i, 'create' FROM n"),
                 // Every guest who left a name and a phone.
                 std::string("INSERT INTO customers (id, business_id, name, phone, created_at, updated_at) SELECT "
                             "'h-cu-' || i, 'biz-1', 'Guest ' || i, '9' || printf('%09d', i), "
                             "'2025-01-01T12:00:00Z', '2025-01-01T12:00:00Z' FROM n"),
             }) {
            auto r = c.execute(n + body, bills);
            ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << body;
        }
        // NOLINTEND(performance-inefficient-string-concatenation)
    }

    test::HttpResponse ok(const char* method, const std::string& path, const json& body = nullptr) {
        auto r = http().request(method, "/api/v1" + path, body.is_null() ? std::string() : body.dump(),
                                {{"Content-Type", "application/json"}});
        EXPECT_GE(r.status, 200u) << method << " " << path << ": " << r.body;
        EXPECT_LT(r.status, 300u) << method << " " << path << ": " << r.body;
        return r;
    }
    static json round_of(int first) {
        json lines = json::array();
        for (int k = 0; k < 2; ++k) {
            const int i = (first + k) % 4;
            lines.push_back({{"item_id", fmt::format("it-{}", i)},
                             {"item_name", fmt::format("Dish {}", i)},
                             {"quantity", 1 + k},
                             {"unit_price", 100 + 10 * i}});
        }
        return lines;
    }

    // Two tables' evenings from the first order to the settled bill, the
    // second paid in one split settlement, the first with two payments and a
    // credit note; the lists a till polls in between.
    void evening() {
        ok("POST", "/customers", {{"name", "Meera Iyer"}, {"phone", "9845012345"}});
        for (int guest = 0; guest < 2; ++guest) {
            const std::string table = fmt::format("tb-{}", 1 + guest);
            polls(table);
            const json order = ok("POST", "/orders",
                                  {{"table_id", table},
                                   {"guest_count", 2},
                                   {"status", "pending"},
                                   {"items", round_of(guest)}})
                                   .json();
            ASSERT_TRUE(order.contains("id")) << order.dump();
            const std::string id = order["id"];
            ok("POST", "/orders/" + id + "/print-kot");
            ok("POST", "/orders/" + id + "/items", {{"items", round_of(guest + 2)}});
            ok("POST", "/orders/" + id + "/print-kot");
            polls(table);
            const json full = ok("GET", "/orders/" + id).json();
            ASSERT_TRUE(full.contains("items") && full["items"].size() == 4) << full.dump();
            const std::string first_line = full["items"][0]["id"];
            const std::string second_line = full["items"][1]["id"];
            ok("PUT", fmt::format("/orders/{}/items/{}", id, first_line), {{"quantity", 3}});
            ok("DELETE", fmt::format("/orders/{}/items/{}", id, second_line));
            const std::string reduced_line = full["items"][3]["id"];
            ok("POST", "/orders/" + id + "/send-cancel-kot",
               {{"changes", {{{"item_id", reduced_line}, {"action", "reduce"}, {"quantity", 1}}}}});
            // The party moves to a free table.
            const std::string moved_to = fmt::format("tb-{}", 3 + guest);
            ok("PUT", "/orders/" + id, {{"table_id", moved_to}});
            polls(moved_to);
            const json bill = ok("POST", "/bills", {{"order_ids", {id}}}).json();
            ASSERT_TRUE(bill.contains("id")) << bill.dump();
            const std::string bill_id = bill["id"];
            if (bill_space_.head.empty()) bill_space_ = space_of(bill["bill_number"]);
            const double total = bill["total_amount"];
            ok("GET", "/bills/" + bill_id);
            polls(moved_to);
            if (guest == 0) {
                ok("POST", "/payments", {{"bill_id", bill_id}, {"amount", 100}, {"payment_method", "cash"}});
                ok("POST", "/payments", {{"bill_id", bill_id}, {"amount", total - 100}, {"payment_method", "card"}});
                const json note = ok("POST", "/credit-notes",
                                     {{"bill_id", bill_id},
                                      {"reason", "Returned by the guest"},
                                      {"refund_type", "cash"},
                                      {"items", {{{"order_item_id", first_line}, {"quantity", 1}}}}})
                                      .json();
                ASSERT_TRUE(note.contains("credit_note_number")) << note.dump();
                if (credit_note_space_.head.empty()) credit_note_space_ = space_of(note["credit_note_number"]);
            } else {
                ok("PUT", "/bills/" + bill_id + "/pay",
                   {{"payment_method", "split"},
                    {"amount", total},
                    {"expected_total_amount", total},
                    {"split_payments",
                     {{{"payment_method", "cash"}, {"amount", 100}},
                      {{"payment_method", "card"}, {"amount", total - 100}}}}});
            }
            polls(moved_to);
        }
        // The kitchen got every round; the tickets' statements ran.
        EXPECT_TRUE(test::wait_until([&] { return kitchen_.jobs().size() >= 4; })) << kitchen_.jobs().size();
    }

    // What a till and the floor's manager poll, each list one whose answer
    // holds the day's or the running orders only. (The unbilled orders' list
    // holds every cancelled order, which stays unbilled for good: its answer
    // grows with the sales by what it asks.)
    void polls(const std::string& table) {
        ok("GET", "/tables?outlet_id=out-1");
        ok("GET", "/tables/" + table);
        ok("GET", "/orders?outlet_id=out-1&business_date=2025-03-01");
        ok("GET", "/orders/unbilled-counts?outlet_id=out-1");
        ok("GET", "/bills?table_id=" + table + "&status=unpaid");
        ok("GET", "/bills?start=2025-03-01&end=2025-03-01&limit=50");
        ok("GET", "/held-orders?outlet_id=out-1");
        // The table's running orders, and a guest looked up by part of a
        // name or phone (as typed: three characters or more).
        ok("GET", "/orders?table_id=" + table + "&status=pending");
        ok("GET", "/orders?table_id=" + table + "&status=pending,preparing,served");
        ok("GET", "/customers?q=Meera");
        ok("GET", "/customers?q=45012");
        // The day's dashboard: one over all time sums the whole history by
        // what it asks.
        ok("GET", "/reports/dashboard?outlet_id=out-1&start_date=2025-03-01&end_date=2025-03-01");
    }

    std::map<std::string, test::StatementFigures> recorded_evening() {
        log_->start();
        evening();
        return log_->stop();
    }

    test::StatementLog* log_ = nullptr;
    NumberSpace bill_space_;
    NumberSpace credit_note_space_;
    test::LoopbackPrinter kitchen_;
};

// No statement of the evening has a plan that walks a growing table whole
// (a table scan or a scan of one of its indexes).
TEST_F(TillStepPlans, NoStatementScansATableThatGrowsWithSales) {
    const auto statements = recorded_evening();
    ASSERT_GT(statements.size(), 30u) << "the trace saw too little of the evening";

    auto conn = server_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    static const std::regex scan(R"(^SCAN (\w+)(?: USING (?:COVERING )?INDEX \w+)?$)");
    std::string offenders;
    int explained = 0;
    for (const auto& [sql, figures] : statements) {
        if (reads_no_table(sql)) continue;
        std::string error;
        const auto plan = plan_of(**conn, sql, error);
        ASSERT_TRUE(error.empty()) << error << " in " << sql;
        ++explained;
        const auto names = growing_names(sql);
        for (const std::string& detail : plan) {
            std::smatch m;
            if (!std::regex_match(detail, m, scan)) continue;
            if (const auto it = names.find(m[1].str()); it != names.end()) {
                offenders += fmt::format("\n{} (of {}) in: {}", detail, it->second, sql);
            }
        }
    }
    EXPECT_GT(explained, 20);
    EXPECT_TRUE(offenders.empty()) << "statements of a till step that walk a growing table:" << offenders;
}

// The same evening on a database with 6,000 past bills (20 days of them)
// does the same work per statement, within a margin for today's rows: a
// statement whose work grows with the history (a walk of all the outlet's
// orders behind an index on the outlet, say) shows up here even when its
// plan reads as a search.
TEST_F(TillStepPlans, AStatementsWorkDoesNotGrowWithPastSales) {
    const auto fresh = recorded_evening();
    history(6'000);
    const auto grown = recorded_evening();

    auto conn = server_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    std::string offenders;
    int compared = 0;
    for (const auto& [sql, after] : grown) {
        const auto before = fresh.find(sql);
        if (before == fresh.end()) continue;  // a statement of the first evening only (a first sign-in, say)
        ++compared;
        // Today's rows double (a few hundred steps more for a day's
        // figures); the history adds thousands of rows to each table, and a
        // statement that reads a share of them takes thousands of steps more.
        if (after.most_steps > 2 * before->second.most_steps + 1'000) {
            std::string error;
            std::string plan;
            for (const std::string& detail : plan_of(**conn, sql, error)) plan += "\n    " + detail;
            offenders += fmt::format("\n{} steps before the history, {} after: {}{}{}", before->second.most_steps,
                                     after.most_steps, sql, plan, error);
        }
    }
    EXPECT_GT(compared, 20);
    EXPECT_TRUE(offenders.empty()) << "statements whose work grows with past sales:" << offenders;
}

}  // namespace
}  // namespace plivon::staff_test
