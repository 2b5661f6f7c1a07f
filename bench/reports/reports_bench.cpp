// Report benchmarks over a year of one outlet: 200,000 bills, 800,000 order
// lines, 5,000 customers. Each report runs for one month and for the year.
// Targets: a month under 100 ms, a year under 1 s.
//
// Before the timings the program prints SQLite's plan for the bill and line
// scans the reports make, so a missing index shows as "SCAN".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "areas/reports/service.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "support/query_plan.hpp"
#include "support/test_db.hpp"

namespace {

using namespace plivon;

// Bills are spread evenly over the year, about 548 a day, so a month's report reads roughly a
// twelfth of them. The date sum multiplies a bill's index by 365 in int, which stays in range up
// to about 5.8 million bills.
constexpr int kBills = 200'000;
constexpr int kLinesPerBill = 4;
constexpr int kCustomers = 5'000;
constexpr int kItems = 120;

// What every report call needs, built once by data(). Members are destroyed in reverse order, so
// the state lets go of its share of the pool before the database object goes.
struct Data {
    std::unique_ptr<test::TestDatabase> db;
    std::shared_ptr<runtime::AppState> state;
    access::Claims caller;
};

using test::PlanRow;

// Takes whole months off the index until the rest falls inside one. Index 59 loses 31 and then 28,
// which leaves 0 in the third month: 2025-03-01. The index must be from 0 to 364, as a larger one
// would run past December in the table.
std::string day_of(int index) {
    // 2025-01-01 plus index days, within 2025.
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (index >= month_days[month]) index -= month_days[month++];
    return fmt::format("2025-{:02}-{:02}", month + 1, index + 1);
}

// Accepts any result that tests as a bool and carries an error text. It aborts because timings
// over a partly filled database would mean nothing.
void check(const auto& result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "seeding failed at %s: %s\n", what, result.error().text().c_str());
        std::abort();
    }
}

// The first call seeds the database and later calls return the same object. That first call comes
// from print_plans, before any benchmark runs, so seeding is in no timing.
Data& data() {
    // Destroyed at exit like any static, so the year's database (some 650 MB)
    // leaves the temporary folder with the program.
    static const std::unique_ptr<Data> d = [] {
        auto out = std::make_unique<Data>();
        out->db = std::make_unique<test::TestDatabase>();
        // One transaction covers all of the roughly 1.4 million inserts; a commit for each would
        // make seeding far slower.
        auto tx = db::begin_immediate(out->db->pool());
        check(tx, "begin");
        auto& c = tx->conn();
        // Rows go in from parent to child: organization, business, outlet, then what refers to
        // them by id.
        check(c.execute("INSERT INTO organizations (id, name) VALUES ('org', 'Org')"), "org");
        check(c.execute("INSERT INTO businesses (id, organization_id, name, business_type, gstin, state_code)"
                        " VALUES ('biz', 'org', 'Biz', 'cafe', '29ABCDE1234F1Z5', '29')"),
              "business");
        check(c.execute("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out', 'biz', 'Main', "
                        "'Asia/Kolkata')"),
              "outlet");
        for (int i = 0; i < 10; ++i) {
            check(c.execute("INSERT INTO categories (id, business_id, name) VALUES (?, 'biz', ?)",
                            fmt::format("cat-{}", i), fmt::format("Category {}", i)),
                  "category");
        }
        // The remainder by 10 must match the number of categories above; it gives each category 12
        // of the 120 items.
        for (int i = 0; i < kItems; ++i) {
            check(c.execute("INSERT INTO items (id, business_id, name, category_id) VALUES (?, 'biz', ?, ?)",
                            fmt::format("item-{}", i), fmt::format("Item {}", i), fmt::format("cat-{}", i % 10)),
                  "item");
        }
        // The index is padded to eight digits, so each phone number is distinct and ten digits
        // long: customer 42 gets 9800000042.
        for (int i = 0; i < kCustomers; ++i) {
            check(c.execute("INSERT INTO customers (id, business_id, name, phone) VALUES (?, 'biz', ?, ?)",
                            fmt::format("cust-{}", i), fmt::format("Customer {}", i), fmt::format("98{:08}", i)),
                  "customer");
        }
        // A fixed seed gives the same statuses and totals on every run, so timings from different
        // runs cover the same data. Another draw added in the loop would shift all the values
        // after it.
        std::mt19937 rng(7);
        // Repeats set the odds: with ten equally likely slots, about 70% of bills are paid and 10%
        // each are billed, cancelled and unpaid.
        const char* statuses[] = {"paid", "paid", "paid",   "paid",      "paid",
                                  "paid", "paid", "billed", "cancelled", "unpaid"};
        const char* methods[] = {"cash", "card", "upi"};
        for (int b = 0; b < kBills; ++b) {
            const std::string id = fmt::format("bill-{}", b);
            // Integer division maps bill 0 to day 0 and the last bill to day 364, so dates never
            // leave 2025 and rise with the bill's index.
            const std::string date = day_of(b * 365 / kBills);
            // Hours run from 04 to 19 and minutes follow the index: bill 75 is created at 15:15.
            const std::string created = fmt::format("{}T{:02}:{:02}:00.000Z", date, 4 + (b % 16), b % 60);
            const char* status = statuses[rng() % 10];
            // Totals are whole amounts from 100 to 999, and the tax stored below is 5% of that.
            const double total = 100.0 + static_cast<double>(rng() % 900);
            check(c.execute("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount,"
                            " total_tax_amount, discount_amount, status, business_date, created_at)"
                            " VALUES (?, 'biz', 'out', ?, ?, ?, 0, ?, ?, ?)",
                            id, fmt::format("INV-{}-{:06}", date, b), total, total * 0.05, status, date, created),
                  "bill");
            const std::string order = fmt::format("order-{}", b);
            // Each bill has exactly one order. The doubled braces are literal ones for fmt, so a
            // total of 200 stores {"5%":10.00}.
            check(c.execute("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date,"
                            " tax_breakdown) VALUES (?, 'biz', 'out', ?, ?, ?, ?)",
                            order, id, order, date, fmt::format(R"({{"5%":{:.2f}}})", total * 0.05)),
                  "order");
            // The lines take consecutive items, wrapping at the end: bill 118 gets items 118, 119,
            // 0 and 1. Each line carries a quarter of the total, so the lines add up to the bill.
            for (int l = 0; l < kLinesPerBill; ++l) {
                check(c.execute("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity,"
                                " item_total) VALUES (?, 'biz', ?, ?, ?, 1, ?)",
                                fmt::format("line-{}-{}", b, l), order, fmt::format("item-{}", (b + l) % kItems),
                                fmt::format("Item {}", (b + l) % kItems), total / kLinesPerBill),
                      "line");
            }
            // Every bill gets one payment of its full total, whatever its status, so payment sums
            // here are larger than the sums of paid bills.
            check(c.execute("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method,"
                            " business_date, created_at) VALUES (?, 'biz', ?, ?, ?, ?, ?)",
                            fmt::format("pay-{}", b), id, total, methods[b % 3], date, created),
                  "payment");
        }
        check(tx->commit(), "commit");
        // Runs after the commit, when the tables are full, so SQLite's planner has real row counts
        // for both the printed plans and the timed reports.
        check(out->db->pool().execute_batch("ANALYZE"), "analyze");

        // The reports are called without a server: the state is given just the pool, and the
        // caller's ids must be those seeded above or the reports would find no rows.
        out->state = std::make_shared<runtime::AppState>();
        out->state->pool = out->db->shared();
        out->caller.business_id = "biz";
        out->caller.outlet_id = "out";
        out->caller.role = "owner";
        return out;
    }();
    return *d;
}

void print_plans() {
    auto& pool = data().db->pool();
    // Every statement must have exactly three placeholders, for the business, the first day and
    // the last day, because the loop binds the same three values to each. That is why the outlet
    // is written into the second one as a literal. A change to a report's own query does not reach
    // these texts.
    const char* scans[] = {
        "SELECT COUNT(*) FROM bills WHERE business_id = ? AND deleted_at IS NULL AND business_date BETWEEN ? AND ?",
        "SELECT COUNT(*) FROM bills WHERE business_id = ? AND deleted_at IS NULL AND business_date BETWEEN ? AND ?"
        " AND outlet_id = 'out'",
        "SELECT SUM(oi.quantity) FROM order_items oi JOIN orders o ON o.id = oi.order_id JOIN bills b ON b.id ="
        " o.bill_id WHERE oi.business_id = ? AND b.status = 'paid' AND b.deleted_at IS NULL AND b.business_date"
        " BETWEEN ? AND ?",
        "SELECT COUNT(*) FROM bills b LEFT JOIN orders o ON o.bill_id = b.id AND o.deleted_at IS NULL WHERE"
        " b.business_id = ? AND b.deleted_at IS NULL AND b.status IN ('billed', 'partial', 'paid') AND"
        " b.business_date IS NOT NULL AND b.business_date BETWEEN ? AND ?",
        "SELECT COUNT(*) FROM bill_payments WHERE business_id = ? AND business_date BETWEEN ? AND ? AND deleted_at"
        " IS NULL",
        "SELECT SUM(total_micros) FROM report_item_days WHERE business_id = ? AND business_date BETWEEN ? AND ?",
    };
    for (const char* sql : scans) {
        std::printf("%s\n", sql);
        // EXPLAIN QUERY PLAN returns the steps SQLite would take without running the query, so
        // this costs little even on the full year.
        auto rows = pool.query_all<PlanRow>(std::string("EXPLAIN QUERY PLAN ") + sql, "biz", "2025-03-01",
                                            "2025-03-31");
        // A statement that cannot be prepared is reported and passed over, so the other plans
        // still print.
        if (!rows) {
            std::printf("  (no plan: %s)\n", rows.error().text().c_str());
            continue;
        }
        for (const auto& row : *rows) std::printf("  %s\n", row.detail.c_str());
    }
}

// Shared body of the report benchmarks: run gets the data and two dates and returns whether the
// report succeeded. Its result is not otherwise examined, so an empty report counts as a success.
template <class Run>
void run_report(benchmark::State& state, Run run) {
    auto& d = data();
    // The argument given at registration picks the span: 0 is March, 1 is the whole year.
    const bool year = state.range(0) == 1;
    for (auto _ : state) {
        if (!run(d, year ? "2025-01-01" : "2025-03-01", year ? "2025-12-31" : "2025-03-31")) {
            state.SkipWithError("report failed");
            return;
        }
    }
    state.SetLabel(year ? "year, target < 1 s" : "month, target < 100 ms");
}

reports::ReportParams params(const char* start, const char* end) {
    reports::ReportParams p;
    p.start_date = start;
    p.end_date = end;
    return p;
}

// The GST exports take their own parameter type, with the output format besides the dates.
reports::GstExportParams gst_params(const char* start, const char* end) {
    reports::GstExportParams p;
    p.start_date = start;
    p.end_date = end;
    p.format = "json";
    return p;
}

// Like the other benchmarks below, this one reduces the report's result to success or failure,
// which lets reports of different types share run_report.
void BM_SalesSummary(benchmark::State& s) {
    run_report(s, [](Data& d, const char* a, const char* b) {
        return reports::get_sales_summary(*d.state, d.caller, params(a, b)).has_value();
    });
}
void BM_Dashboard(benchmark::State& s) {
    run_report(s, [](Data& d, const char* a, const char* b) {
        return reports::get_dashboard(*d.state, d.caller, params(a, b)).has_value();
    });
}
void BM_ItemSales(benchmark::State& s) {
    run_report(s, [](Data& d, const char* a, const char* b) {
        return reports::get_item_sales(*d.state, d.caller, params(a, b)).has_value();
    });
}
void BM_Gstr1(benchmark::State& s) {
    run_report(s, [](Data& d, const char* a, const char* b) {
        return reports::export_gstr1(*d.state, d.caller, gst_params(a, b)).has_value();
    });
}
void BM_Gstr3b(benchmark::State& s) {
    run_report(s, [](Data& d, const char* a, const char* b) {
        return reports::export_gstr3b(*d.state, d.caller, gst_params(a, b)).has_value();
    });
}

// The two arguments register two separate benchmarks, the month and then the year.
BENCHMARK(BM_SalesSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The dashboard's figures run on threads of their own: its time is the wall's.
BENCHMARK(BM_Dashboard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItemSales)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gstr1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gstr3b)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs before the library reads its flags, so the database is built and the plans are printed
    // even when a filter selects no benchmark.
    print_plans();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
