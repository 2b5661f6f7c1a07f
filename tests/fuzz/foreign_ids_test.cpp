// Ids in request bodies that name another business's rows. Two businesses
// share the server; business A's owner sends each route a body that is
// sound for A except one field, which names business B's row. The route must
// refuse it and write nothing at all (every table keeps its row count); the
// same body with A's own id must then pass, so the refusal is the field's.
//
// A new route or field joins by one line in kCases.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace plivon::fuzz {
namespace {

using nlohmann::json;

// Bodies sound for business A: every id in them is one of A's rows.
json order_body() {
    // A brace list whose elements are all pairs led by a string becomes a JSON object; other lists
    // become arrays. The extra pair of braces after "items" and "addons" therefore makes an array
    // holding one object, which is why the pointers in the cases read /items/0/addons/0/addon_id.
    return {{"outlet_id", "out-a"},
            {"table_id", "tbl-a"},
            {"customer_id", "cus-a"},
            {"items",
             {{{"item_id", "it-a"},
               {"variant_id", "var-a"},
               {"item_name", "Tea"},
               {"quantity", 1},
               {"unit_price", 10},
               {"addons", {{{"addon_id", "add-a"}, {"addon_name", "Milk"}, {"price", 2}}}}}}}};
}
// Reuses the lines of order_body, so creating an order and adding to an existing one are tried
// with identical item, variant and add-on ids.
json lines_body() {
    json body = order_body();
    return {{"items", body["items"]}};
}
// Carries only the references an order holds itself; the ids within lines are covered by the
// bodies that have an items array.
json order_change() { return {{"outlet_id", "out-a"}, {"table_id", "tbl-a"}, {"customer_id", "cus-a"}}; }
// Serves both the POST and the PUT on tables. The number differs from the seeded 'T1', so the
// accepted request does not repeat a number A already has.
json table_body() { return {{"table_number", "9"}, {"outlet_id", "out-a"}}; }
json level_body() { return {{"item_id", "it-a"}, {"current_quantity", 5}}; }
json adjust_body() { return {{"item_id", "it-a"}, {"new_quantity", 5}}; }
// The single update sits in an array, so its item is reached as /updates/0/item_id.
json bulk_body() { return {{"updates", {{{"item_id", "it-a"}, {"new_quantity", 5}, {"unit", "pcs"}}}}}; }
json movement_body() {
    return {{"item_id", "it-a"},
            {"item_name", "Tea"},
            {"transaction_type", "purchase"},
            {"quantity_change", 3},
            {"unit", "pcs"}};
}
// A cart line names its item under plain "id", unlike the order bodies, hence the pointer
// /cart/0/id.
json hold_body() {
    return {{"customer_id", "cus-a"}, {"customer_name", "Asha"}, {"cart", {{{"id", "it-a"}, {"quantity", 1}}}}};
}
json scanner_body() {
    return {{"outlet_id", "out-a"}, {"name", "Front"}, {"connection_type", "network"}, {"address", "9000"}};
}
json category_body() { return {{"name", "Hot"}, {"printer_group_id", "pg-a"}}; }
// The ingredient is an item row of its own, distinct from the it-a in the request path, while
// var-a is a variant of it-a. SetUp has to seed both items for this body to be accepted.
json recipe_body() { return {{"ingredient_id", "ing-a"}, {"variant_id", "var-a"}, {"quantity", 20}, {"unit", "g"}}; }
json earn_body() { return {{"customer_id", "cus-a"}, {"order_id", "ord-a"}, {"points", 10}}; }
json purchase_body() {
    return {
        {"outlet_id", "out-a"},
        {"items",
         {{{"item_id", "it-a"}, {"item_name", "Tea"}, {"unit", "pcs"}, {"quantity_ordered", 1}, {"unit_cost", 5}}}}};
}
// The coupon is named by its code, and both businesses are seeded with SAVE10, so the order and
// customer ids are the only fields here that can point at B.
json coupon_body() {
    return {{"code", "SAVE10"}, {"order_id", "ord-a"}, {"customer_id", "cus-a"}, {"order_amount", 100}};
}

json delivery_body() {
    return {{"outlet_id", "out-a"},
            {"supplier_id", "sup-a"},
            {"lines", {{{"item_id", "it-a"}, {"quantity", 1}, {"unit_cost", 2}}}}};
}

// The rows in cases() are aggregate initialisers, so the order of these members is the order of
// the columns there; moving one means rewriting every row.
struct Case {
    std::string method;
    std::string path;  // under /api/v1
    // A function rather than a stored value: each call builds a fresh body, so putting B's id into
    // one copy cannot leak into the request sent afterwards with A's own id.
    json (*body)();
    std::string field;    // a JSON pointer into the body
    std::string foreign;  // the id of B's row put there
    unsigned status;
    // Compared for equality with the reply's "error" string, so a changed wording in the route
    // fails the case.
    std::string error;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as Case.
// Failure output then shows the method, path and field instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.path << " " << c.field; }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Each row swaps a single field, which gives every id in a body its own test: a route
// that checks the outlet but forgets the table fails only the table's row.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases{
        {"POST", "/orders", order_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"POST", "/orders", order_body, "/table_id", "tbl-b", 404, "Table not found"},
        {"POST", "/orders", order_body, "/customer_id", "cus-b", 404, "Customer not found"},
        {"POST", "/orders", order_body, "/items/0/item_id", "it-b", 404, "Item not found"},
        {"POST", "/orders", order_body, "/items/0/variant_id", "var-b", 404, "Variant not found"},
        {"POST", "/orders", order_body, "/items/0/addons/0/addon_id", "add-b", 404, "Add-on not found"},
        {"POST", "/orders/ord-a/items", lines_body, "/items/0/item_id", "it-b", 404, "Item not found"},
        {"POST", "/orders/ord-a/items", lines_body, "/items/0/variant_id", "var-b", 404, "Variant not found"},
        {"POST", "/orders/ord-a/items", lines_body, "/items/0/addons/0/addon_id", "add-b", 404, "Add-on not found"},
        {"PUT", "/orders/ord-a", order_change, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"PUT", "/orders/ord-a", order_change, "/table_id", "tbl-b", 404, "Table not found"},
        {"PUT", "/orders/ord-a", order_change, "/customer_id", "cus-b", 404, "Customer not found"},
        {"POST", "/tables", table_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"POST", "/purchase-orders", purchase_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"POST", "/purchase-orders", purchase_body, "/items/0/item_id", "it-b", 404, "Item not found"},
        {"PUT", "/tables/tbl-a", table_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"PUT", "/inventory/levels", level_body, "/item_id", "it-b", 404, "Item not found"},
        {"POST", "/inventory/adjust", adjust_body, "/item_id", "it-b", 404, "Item not found"},
        {"POST", "/inventory/adjust/bulk", bulk_body, "/updates/0/item_id", "it-b", 404, "Item not found"},
        {"POST", "/inventory/transactions", movement_body, "/item_id", "it-b", 404, "Item not found"},
        {"POST", "/held-orders", hold_body, "/customer_id", "cus-b", 404, "Customer not found"},
        {"POST", "/held-orders", hold_body, "/cart/0/id", "it-b", 404, "Item not found"},
        {"POST", "/categories", category_body, "/printer_group_id", "pg-b", 404, "Printer group not found"},
        {"PUT", "/categories/cat-a", category_body, "/printer_group_id", "pg-b", 404, "Printer group not found"},
        {"POST", "/items/it-a/ingredients", recipe_body, "/variant_id", "var-b", 400, "Variant not found"},
        {"POST", "/loyalty/earn", earn_body, "/customer_id", "cus-b", 404, "Customer not found"},
        {"POST", "/loyalty/earn", earn_body, "/order_id", "ord-b", 404, "Order not found"},
        {"POST", "/coupons/apply", coupon_body, "/order_id", "ord-b", 404, "Order not found"},
        {"POST", "/coupons/apply", coupon_body, "/customer_id", "cus-b", 404, "Customer not found"},
        {"POST", "/barcode-scanners", scanner_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"PUT", "/barcode-scanners/bs-a", scanner_body, "/outlet_id", "out-b", 400, "Outlet not found"},
        {"POST", "/inventory/supplier-receipts", delivery_body, "/outlet_id", "out-b", 404, "Outlet not found"},
        {"POST", "/inventory/supplier-receipts", delivery_body, "/supplier_id", "sup-b", 400,
         "That supplier is not active on this till"},
        {"POST", "/inventory/supplier-receipts", delivery_body, "/lines/0/item_id", "it-b", 400,
         "Item it-b is not on this till"},
    };
    return kCases;
}

// gtest accepts only letters, digits and underscores in a parameter's name, and the names within a
// suite must be unique. POST, /orders and /items/0/item_id give POST__orders_items_0_item_id. Two
// rows with the same method, path and field would clash, even with different foreign ids.
std::string test_name(const Case& c) {
    std::string out = c.method + "_";
    // The cast matters because isalnum is undefined for a negative value, which a plain char can
    // hold.
    for (char ch : c.path + c.field) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return out;
}

// Two businesses with the same kinds of rows, named -a and -b.
class TwoBusinesses : public ::testing::Test {
protected:
    // Runs before each test, so every case gets a server and rows of its own and the accepted
    // request of one case cannot disturb another. Rows are made parents first: organization,
    // business and outlet, category, items, and then what refers to them. The orders come last.
    void SetUp() override {
        server_ = std::make_unique<test::TestServer>();
        // Must precede the first order: the day pinned here is the 20250301 that begins the order
        // number expected further down.
        server_->clock().pin(*base::parse_timestamp("2025-03-01T09:15:02.1234567Z"));
        test::Seed(server_->pool()).organization();
        for (const char* b : {"a", "b"}) {
            const std::string biz = std::string("biz-") + b;
            // Builds the suffixed ids used in the bodies and cases: id("tbl") is tbl-a on the
            // first pass and tbl-b on the second.
            auto id = [&](const char* kind) { return std::string(kind) + "-" + b; };
            test::Seed(server_->pool()).business({.id = biz, .name = biz}).outlet({.id = id("out"), .business = biz});
            run("INSERT INTO categories (id, business_id, name) VALUES (?, ?, 'Drinks')", id("cat"), biz);
            // Two items for each business: "it" is the one sold and carries the variant and
            // add-on, "ing" is the ingredient in recipe_body.
            for (const char* item : {"it", "ing"}) {
                run("INSERT INTO items (id, business_id, name, category_id, tax_rate, tax_inclusive) "
                    "VALUES (?, ?, 'Tea', ?, 5, 0)",
                    id(item), biz, id("cat"));
            }
            run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES (?, ?, ?, 'Large')", id("var"), biz,
                id("it"));
            run("INSERT INTO item_addons (id, business_id, item_id, name) VALUES (?, ?, ?, 'Milk')", id("add"), biz,
                id("it"));
            // Both customers share a name and phone, so only the id and business_id tell A's row
            // from B's.
            run("INSERT INTO customers (id, business_id, name, phone) VALUES (?, ?, 'Asha', '9000000001')", id("cus"),
                biz);
            run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES (?, ?, ?, 'T1')", id("tbl"),
                biz, id("out"));
            run("INSERT INTO printer_groups (id, business_id, outlet_id, name, created_at, updated_at) "
                "VALUES (?, ?, ?, 'Kitchen', '2025-03-01', '2025-03-01')",
                id("pg"), biz, id("out"));
            run("INSERT INTO barcode_scanners (id, business_id, outlet_id, name) VALUES (?, ?, ?, 'Front')", id("bs"),
                biz, id("out"));
            run("INSERT INTO coupons (id, business_id, code, discount_type, discount_value) "
                "VALUES (?, ?, 'SAVE10', 'percentage', 10)",
                id("cp"), biz);
            run("INSERT INTO suppliers (id, business_id, name) VALUES (?, ?, 'Dairy')", id("sup"), biz);
            // Each business's own order, made by its own owner.
            test::HttpClient owner(server_->port());
            owner.set_bearer(token_for(biz, id("out")));
            // The id is chosen by the client so that cases can name ord-a and ord-b in advance. An
            // order with no lines is enough, as the cases need only the row to exist.
            const json order{{"id", id("ord")}, {"outlet_id", id("out")}, {"items", json::array()}};
            auto made = owner.post_json("/api/v1/orders", order.dump());
            // A fatal failure in SetUp makes gtest skip the test body, so no case runs against
            // half-seeded data.
            ASSERT_EQ(made.status, 201u) << made.body;
        }
        // Created once seeding is done and signed in as A's owner; every request sent through
        // send() is therefore A's, including those that name B's rows.
        client_.emplace(server_->port());
        client_->set_bearer(token_for("biz-a", "out-a"));
    }

    // Has the same name as the helper it wraps and hides it inside the class, so the inner call
    // needs its test:: qualifier.
    std::string token_for(const std::string& business, const std::string& outlet) {
        return test::token_for(*server_, {.business = business, .outlet = outlet, .sub = "user-owner-" + business});
    }

    // Returns void because ASSERT_ macros may only be used in void functions. A failed statement
    // leaves this helper only, and SetUp carries on with the next one, but the recorded fatal
    // failure still keeps the test body from running.
    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = server_->pool().execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }

    // The row count of every table: a refusal must leave all of them alone
    // (sessions, daily counters, ledgers and the outbox included).
    std::map<std::string, std::int64_t> row_counts() {
        std::map<std::string, std::int64_t> counts;
        // The list comes from the schema itself, so a table added later is counted without a
        // change here. SQLite's internal tables are left out.
        auto names = server_->pool().query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        EXPECT_TRUE(names.has_value());
        // The failed expectation above has already marked the test as failed; this return only
        // avoids dereferencing a missing result.
        if (!names) return counts;
        for (const std::string& name : *names) {
            // A table name cannot be bound as a parameter, so it is joined into the text, in
            // double quotes in case it is a keyword.
            auto n = server_->pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM \"" + name + "\"");
            // COUNT(*) cannot give -1, so a failed query is not mistaken for an empty table.
            counts[name] = n ? *n : -1;
        }
        return counts;
    }

    test::HttpResponse send(const std::string& method, const std::string& path, const json& body) {
        return client_->request(method, "/api/v1" + path, body.dump(), {{"Content-Type", "application/json"}});
    }

    // Declared before client_, and members are destroyed in reverse order, so the client goes
    // before the server it talks to.
    std::unique_ptr<test::TestServer> server_;
    // Optional because the port is known only after SetUp has made the server.
    std::optional<test::HttpClient> client_;
};

// Parsing with exceptions off turns a malformed body into a value that is not an object. Anything
// without a string "error" comes back whole in angle brackets, so the mismatch message shows the
// actual reply: a body of oops gives <oops>.
std::string error_of(const test::HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "<" + r.body + ">";
    return j["error"].get<std::string>();
}

// Adds the parameter to the fixture by a second base, leaving TwoBusinesses itself usable by the
// plain TEST_F tests below.
class ForeignIds : public TwoBusinesses, public ::testing::WithParamInterface<Case> {};

TEST_P(ForeignIds, AnotherBusinesssIdIsRefusedAndNothingIsWritten) {
    const Case& c = GetParam();
    json foreign = c.body();
    // Guards against a mistyped pointer: indexing a mutable json by pointer creates what is
    // missing, so the request would gain a stray field while the real one kept A's id.
    ASSERT_TRUE(foreign.contains(json::json_pointer(c.field))) << "the body has no " << c.field;
    foreign[json::json_pointer(c.field)] = c.foreign;

    // Taken after seeding and just before the request, so a difference can come only from the
    // request itself.
    const auto before = row_counts();
    auto refused = send(c.method, c.path, foreign);
    // Expectations rather than assertions, so a wrong status still lets the message, the row
    // counts and the follow-up request be checked.
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(error_of(refused), c.error);
    EXPECT_EQ(row_counts(), before) << "a refused request wrote rows";

    // The same body with A's own id goes through.
    auto own = send(c.method, c.path, c.body());
    // Any 2xx will do, since the routes in the table create, change or apply things and need not
    // share one success code. This request comes second because it may write rows, which would
    // upset the count comparison above.
    EXPECT_GE(own.status, 200u) << own.body;
    EXPECT_LT(own.status, 300u) << own.body;
}

INSTANTIATE_TEST_SUITE_P(Fields, ForeignIds, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return test_name(info.param); });

// An order id is unique across every business: a client-chosen id that is
// taken is refused alike whoever holds it, with nothing written, and never
// answered with the database's text.
TEST_F(TwoBusinesses, ATakenOrderIdIsAConflictWhoeverHoldsIt) {
    std::vector<std::string> replies;
    // Both requests come from A's owner: ord-a is A's own order from SetUp, ord-b is B's.
    for (const char* taken : {"ord-a", "ord-b"}) {
        json body = order_body();
        body["id"] = taken;
        const auto before = row_counts();
        auto r = send("POST", "/orders", body);
        EXPECT_EQ(r.status, 409u) << taken << ": " << r.body;
        EXPECT_EQ(row_counts(), before) << taken << ": a refused order wrote rows";
        replies.push_back(r.body);
    }
    // Whole bodies are compared, so even an extra field or a different wording for B's order would
    // show.
    EXPECT_EQ(replies[0], replies[1]) << "the reply tells whose order holds the id";
    const json first = json::parse(replies[0], nullptr, false);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Equality with a one-member object also rules out any further detail in the reply.
    EXPECT_EQ(first, (json{{"error", "Order id already in use"}}));

    // The refusals took no number: the next order of the day is the second.
    json fresh = order_body();
    fresh["id"] = "ord-a2";
    auto next = send("POST", "/orders", fresh);
    ASSERT_EQ(next.status, 201u) << next.body;
    // A's order from SetUp is the first of the day and this one the second. B's order, made on the
    // same pinned day, does not count towards A's numbers, and a number used up by either refusal
    // would have given 0003 or more.
    EXPECT_EQ(next.json()["order_number"], "20250301-0002");
}

// Ids that name no row at all, where the row must exist (elsewhere such an
// id is kept as sent, as it always was).
TEST_F(TwoBusinesses, UnknownIdsAreRefusedWhereTheRowMustExist) {
    // Like Case but without a foreign id, because every row sends the same unknown one.
    struct Unknown {
        std::string method;
        std::string path;
        json (*body)();
        std::string field;
        unsigned status;
        std::string error;
    };
    // Each status and message equals the one cases() expects for B's row in the same field, so a
    // caller cannot learn from the reply whether an id exists in another business.
    const Unknown unknowns[] = {
        {"POST", "/orders", order_body, "/outlet_id", 400, "Outlet not found"},
        {"POST", "/orders", order_body, "/table_id", 404, "Table not found"},
        {"PUT", "/orders/ord-a", order_change, "/outlet_id", 400, "Outlet not found"},
        {"PUT", "/orders/ord-a", order_change, "/table_id", 404, "Table not found"},
        {"POST", "/tables", table_body, "/outlet_id", 400, "Outlet not found"},
        {"PUT", "/tables/tbl-a", table_body, "/outlet_id", 400, "Outlet not found"},
        {"POST", "/barcode-scanners", scanner_body, "/outlet_id", 400, "Outlet not found"},
        {"PUT", "/barcode-scanners/bs-a", scanner_body, "/outlet_id", 400, "Outlet not found"},
        {"POST", "/inventory/adjust", adjust_body, "/item_id", 404, "Item not found"},
        {"POST", "/inventory/adjust/bulk", bulk_body, "/updates/0/item_id", 404, "Item not found"},
    };
    for (const Unknown& u : unknowns) {
        json body = u.body();
        // Seeded ids all end in -a or -b, so this one matches none of them.
        body[json::json_pointer(u.field)] = "nothing";
        // All rows share one server here, unlike the parameterised cases, so the counts are taken
        // afresh for each request.
        const auto before = row_counts();
        auto r = send(u.method, u.path, body);
        // The loop has no test name of its own for each row, so the method, path and field are put
        // in the message to tell which one failed.
        EXPECT_EQ(r.status, u.status) << u.method << " " << u.path << " " << u.field << ": " << r.body;
        EXPECT_EQ(error_of(r), u.error) << u.method << " " << u.path << " " << u.field;
        EXPECT_EQ(row_counts(), before) << u.method << " " << u.path << " " << u.field;
    }
}

}  // namespace
}  // namespace plivon::fuzz
