// The GSTR-1 and GSTR-3B exports: file bytes in both forms, the download
// headers, the refusal order, and the tax split and grouping rules.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <map>
#include <optional>
#include <string>

#include "areas/reports/gst.hpp"
#include "areas/reports/reports_fixture.hpp"
#include "base/text.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Checks the GST exports at two levels: whole files fetched from the server and compared byte for
// byte, and the rule functions called directly. The Gst fixture gives the business a GSTIN and a
// state code, which the exports ask for, and april writes one month of bills that several cases
// share. Taxes stored as JSON per order are added up by bill and rate, split into two halves, and
// then listed by bill or summed by rate. The digest helper here lets a case compute the hash that
// the JSON file must carry.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    // The digest is raw bytes and may contain zeros, so the string is built with the length n
    // instead of stopping at a terminator.
    return base::to_hex(std::string(reinterpret_cast<const char*>(digest), n));
}

class Gst : public ReportsFixture {
protected:
    void SetUp() override {
        ReportsFixture::SetUp();
        run("UPDATE businesses SET gstin = '29ABCDE1234F1Z5', state_code = '29' WHERE id = 'biz-1'");
    }
    // April 2025: three supplies on two outlets, a cancelled and an unpaid bill.
    void april() {
        bill({.id = "b1", .date = "2025-04-01", .number = "INV-20250401-0001"});
        order("o1", "b1", R"({"5%":12.5})");
        bill({.id = "b2", .date = "2025-04-02", .status = "billed", .number = "INV-20250402-0002"});
        order("o2", "b2", R"({"5%":10.0,"18%":45.0})");
        // Of these keys just " 5 " counts: it trims to 5 and brings the 5% tax of b2 to 10 + 2.5 =
        // 12.5. The zero rate, the non-numeric key, the amount given as text and the key with a
        // space before the percent sign are all left out.
        order("o3", "b2", R"({" 5 ":2.5,"0%":1,"abc":3,"12%":"7","5 %":9})");
        // The order written with true must not count; its 100 would show at once in the 5% row of
        // b2.
        order("o4", "b2", R"({"5%":100})", true);
        // A cancelled bill adds no tax but is still counted among the issued documents, whereas
        // the unpaid b4 below appears in neither.
        bill({.id = "b3", .date = "2025-04-02", .status = "cancelled", .number = "INV-20250402-0003"});
        order("o5", "b3", R"({"5%":5})");
        bill({.id = "b4", .date = "2025-04-03", .status = "unpaid", .number = "INV-20250403-0004"});
        order("o6", "b4", R"({"5%":5})");
        bill({.id = "b5", .date = "2025-04-03", .outlet = "out-2", .number = "B2-0001"});
        order("o7", "b5", R"({"12%":6})");
        // Tax text that does not parse is passed over, and the bill keeps the 6 from its other
        // order.
        order("o8", "b5", "not json");
    }
};

TEST_F(Gst, Gstr1Csv) {
    april();
    auto r = get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=gstr1_2025-04-01_2025-04-30.csv");
    // The taxable value is worked back from the tax: 12.5 x 100 / 5 = 250. A bill with two rates
    // gets two rows, and 18.0 stands before 5.0 because rates are ordered as text. Unpaid and
    // cancelled bills have no row.
    EXPECT_EQ(r.body,
              "invoice_number,invoice_date,taxable_value,sac,rate,cgst,sgst,total_tax\n"
              "INV-20250401-0001,01-04-2025,250.00,9963,5.0,6.25,6.25,12.50\n"
              "INV-20250402-0002,02-04-2025,250.00,9963,18.0,22.50,22.50,45.00\n"
              "INV-20250402-0002,02-04-2025,250.00,9963,5.0,6.25,6.25,12.50\n"
              "B2-0001,03-04-2025,50.00,9963,12.0,3.00,3.00,6.00\n");

    auto one = get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30&outlet_id=out-2&format=csv");
    EXPECT_EQ(one.body,
              "invoice_number,invoice_date,taxable_value,sac,rate,cgst,sgst,total_tax\n"
              "B2-0001,03-04-2025,50.00,9963,12.0,3.00,3.00,6.00\n");
    // A period without bills gives the header line and no total.
    EXPECT_EQ(get("/reports/gst/gstr1?start_date=2025-05-01&end_date=2025-05-31").body,
              "invoice_number,invoice_date,taxable_value,sac,rate,cgst,sgst,total_tax\n");
}

TEST_F(Gst, Gstr1Json) {
    april();
    auto r = get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30&format=json");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=gstr1_2025-04-01_2025-04-30.json");
    // Here bills are summed by rate: 5% has 250 + 250 = 500 taxable and 6.25 + 6.25 = 12.5 per
    // half. The hsn entry adds all rates, 800 taxable plus 2 x 38 tax = 876. Four documents less
    // one cancelled give 3, and the range runs from the lowest to the highest number as text, so
    // the cancelled bill supplies its end, shortened to fit.
    const std::string data =
        R"({"b2cs":[)"
        R"({"camt":3.0,"csamt":0.0,"flag":"N","iamt":0.0,"pos":"29","rt":12.0,"samt":3.0,"sply_ty":"INTRA","txval":50.0,"typ":"OE"},)"
        R"({"camt":22.5,"csamt":0.0,"flag":"N","iamt":0.0,"pos":"29","rt":18.0,"samt":22.5,"sply_ty":"INTRA","txval":250.0,"typ":"OE"},)"
        R"({"camt":12.5,"csamt":0.0,"flag":"N","iamt":0.0,"pos":"29","rt":5.0,"samt":12.5,"sply_ty":"INTRA","txval":500.0,"typ":"OE"}],)"
        R"("cur_gt":0.0,"doc_issue":{"doc_det":[{"doc_num":1,"docs":[{"cancel":1,"from":"B2-0001","net_issue":3,)"
        R"("to":"INV-250402-0003","totcnt":4}]}]},"fp":"042025","gstin":"29ABCDE1234F1Z5","gt":0.0,)"
        R"("hsn":{"data":[{"camt":38.0,"csamt":0.0,"desc":"Restaurant Services","hsn_sc":"9963","iamt":0.0,"num":1,)"
        R"("qty":1.0,"samt":38.0,"txval":800.0,"uqc":"OTH","val":876.0}]}})";
    // The hash covers the exact text of data, so a change in key order or number format there
    // changes the hash too.
    EXPECT_EQ(r.body, R"({"data":)" + data + R"(,"fp":"042025","gstin":"29ABCDE1234F1Z5","hash":")" + sha256_hex(data) +
                          R"(","version":"4.0"})");
}

TEST_F(Gst, OutletGstinAndStateCode) {
    april();
    run("UPDATE outlets SET gstin = '07OUTLET0000Z1' WHERE id = 'out-2'");
    // A one-digit state code must come out padded, so 7 is expected as 07.
    run("UPDATE businesses SET state_code = '7'");
    auto file = json::parse(get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30&format=json").body);
    // With no outlet chosen the file carries the business's GSTIN, even though one outlet has its
    // own. Choosing that outlet below switches to the outlet's number.
    EXPECT_EQ(file["gstin"], "29ABCDE1234F1Z5");
    EXPECT_EQ(file["data"]["b2cs"][0]["pos"], "07");

    file = json::parse(
        get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30&format=json&outlet_id=out-2").body);
    EXPECT_EQ(file["gstin"], "07OUTLET0000Z1");
    ASSERT_EQ(file["data"]["b2cs"].size(), 1u);
    EXPECT_EQ(file["data"]["b2cs"][0]["pos"], "07");
    // The document summary still counts every outlet.
    EXPECT_EQ(file["data"]["doc_issue"]["doc_det"][0]["docs"][0]["totcnt"], 4);

    // A business without a state code exports CSV but not GSTR-1 JSON.
    run("UPDATE businesses SET state_code = NULL");
    // The state code feeds the pos field of the GSTR-1 JSON, which neither the CSV nor GSTR-3B
    // has, so those two must keep working without it.
    EXPECT_EQ(get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30").status, 200u);
    EXPECT_EQ(get("/reports/gst/gstr3b?start_date=2025-04-01&end_date=2025-04-30&format=json").status, 200u);
    auto refused = get("/reports/gst/gstr1?start_date=2025-04-01&end_date=2025-04-30&format=json");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body,
              R"({"error":"State code required for GSTR-1 JSON. Please set it in Restaurant Settings."})");
}

// Each tiny bill splits 0.05 into 0.03 and 0.02, so two of them give 0.06 and 0.04. Summing first
// would split 0.10 into 0.05 and 0.05, which no longer matches the bills.
TEST_F(Gst, Gstr3bSplitsEachBillBeforeSumming) {
    for (const char* id : {"tiny-1", "tiny-2"}) {
        bill({.id = id, .date = "2025-05-01"});
        order(std::string("o-") + id, id, R"({"5%":0.05})");
    }
    bill({.id = "big", .date = "2025-05-02"});
    order("o-big", "big", R"({"5%":12.5,"18%":45})");

    auto r = get("/reports/gst/gstr3b?start_date=2025-05-01&end_date=2025-05-01");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=gstr3b_2025-05-01_2025-05-01.csv");
    EXPECT_EQ(r.body,
              "tax_rate,taxable_value,cgst,sgst,total_tax\n"
              "5.0%,2.00,0.06,0.04,0.10\n"
              "Total,2.00,0.06,0.04,0.10\n");

    // Adding the big bill gives 6.25 + 0.06 = 6.31 and 6.25 + 0.04 = 6.29 at 5%. The halves stay
    // unequal in the totals.
    EXPECT_EQ(get("/reports/gst/gstr3b?start_date=2025-05-01&end_date=2025-05-02").body,
              "tax_rate,taxable_value,cgst,sgst,total_tax\n"
              "18.0%,250.00,22.50,22.50,45.00\n"
              "5.0%,252.00,6.31,6.29,12.60\n"
              "Total,502.00,28.81,28.79,57.60\n");
    auto j = get("/reports/gst/gstr3b?start_date=2025-05-01&end_date=2025-05-02&format=json");
    EXPECT_EQ(j.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(j.body, R"({"end_date":"2025-05-02","gstin":"29ABCDE1234F1Z5","rate_wise":[)"
                      R"({"cgst":22.5,"rate":18.0,"sgst":22.5,"taxable_value":250.0,"total_tax":45.0},)"
                      R"({"cgst":6.31,"rate":5.0,"sgst":6.29,"taxable_value":252.0,"total_tax":12.6}],)"
                      R"("start_date":"2025-05-01","total_cgst":28.81,"total_sgst":28.79,"total_tax":57.6,)"
                      R"("total_taxable_val":502.0})");

    // Unlike GSTR-1, an empty period still has its Total row, filled with zeros.
    EXPECT_EQ(get("/reports/gst/gstr3b?start_date=2025-06-01&end_date=2025-06-30").body,
              "tax_rate,taxable_value,cgst,sgst,total_tax\nTotal,0.00,0.00,0.00,0.00\n");
}

TEST_F(Gst, RefusalsComeInTheirOrder) {
    // Several queries carry two faults at once to fix the order of the checks: the dates must be
    // present and well formed, then in order, and only then is the format judged. The format is
    // case-sensitive.
    struct Case {
        const char* query;
        unsigned status;
        const char* error;
    } cases[] = {
        {"", 400, "start_date and end_date are required (YYYY-MM-DD)"},
        {"?start_date=&end_date=2025-04-30", 400, "start_date and end_date are required (YYYY-MM-DD)"},
        {"?start_date=2025-04-01&format=bad", 400, "start_date and end_date are required (YYYY-MM-DD)"},
        {"?start_date=2025-05-01&end_date=2025-04-30&format=bad", 400, "start_date must be <= end_date"},
        {"?start_date=2025-04-01&end_date=2025-04-30&format=JSON", 400, "format must be csv or json"},
        // Dates go into a header: only YYYY-MM-DD is taken.
        {"?start_date=2025-04-01%0D%0AX-Evil:%201&end_date=2025-04-30", 400,
         "start_date and end_date are required (YYYY-MM-DD)"},
        {"?start_date=2025-4-1&end_date=2025-04-30", 400, "start_date and end_date are required (YYYY-MM-DD)"},
    };
    for (const char* route : {"/reports/gst/gstr1", "/reports/gst/gstr3b"}) {
        for (const auto& c : cases) {
            auto r = get(std::string(route) + c.query);
            EXPECT_EQ(r.status, c.status) << route << c.query;
            EXPECT_EQ(r.body, (json{{"error", c.error}}.dump())) << route << c.query;
        }
        const std::string ok = std::string(route) + "?start_date=2025-04-01&end_date=2025-04-30";
        run("UPDATE businesses SET gstin = NULL WHERE id = 'biz-1'");
        EXPECT_EQ(get(ok).body, R"({"error":"GSTIN required for export. Please set it in Restaurant Settings."})");
        // The GSTIN is put back so that the second route starts from the same state as the first.
        run("UPDATE businesses SET gstin = '29ABCDE1234F1Z5' WHERE id = 'biz-1'");
        as("owner", {}, "biz-missing");
        auto missing = get(ok);
        EXPECT_EQ(missing.status, 500u);
        EXPECT_EQ(missing.body, R"({"error":"Failed to load business"})");
        as("owner");
        // Either date would be accepted alone; it is the repeated key that is refused.
        EXPECT_EQ(get(ok + "&start_date=2025-04-02").status, 400u);  // a key twice
    }
}

// The first half is rounded to paise with halves going up, and the second is what remains, so the
// two always add up to the tax: 10.01 gives 5.01 and 5.00. A rate of 0 yields a taxable value of 0
// instead of a division by zero.
TEST(GstRules, SplitRoundsEachHalf) {
    struct Case {
        double amount, rate;
        reports::GstSplit want;
    } cases[] = {
        {12.5, 5, {12.5, 6.25, 6.25, 250.0}}, {0.05, 5, {0.05, 0.03, 0.02, 1.0}}, {10.01, 5, {10.01, 5.01, 5.0, 200.2}},
        {45, 18, {45.0, 22.5, 22.5, 250.0}},  {3, 0, {3.0, 1.5, 1.5, 0.0}},
    };
    for (const auto& c : cases) {
        const auto s = reports::split_gst_tax(c.amount, c.rate);
        EXPECT_EQ(s.tax, c.want.tax) << c.amount;
        EXPECT_EQ(s.cgst, c.want.cgst) << c.amount;
        EXPECT_EQ(s.sgst, c.want.sgst) << c.amount;
        EXPECT_EQ(s.taxable, c.want.taxable) << c.amount;
    }
}

TEST(GstRules, DocumentNumbersFitSixteenBytes) {
    EXPECT_EQ(reports::gst_document_number("INV-0001"), "INV-0001");
    EXPECT_EQ(reports::gst_document_number("1234567890123456"), "1234567890123456");
    // At 17 bytes this is one too long, so the century is dropped from the date, leaving 15.
    EXPECT_EQ(reports::gst_document_number("INV-20250401-0001"), "INV-250401-0001");
    // Without the century this would still be 20 bytes, so the original is cut to its first 16
    // instead, and the date keeps its full year.
    EXPECT_EQ(reports::gst_document_number("OUTLET1-20250401-00012"), "OUTLET1-20250401");
    EXPECT_EQ(reports::gst_document_number("A-20250401-20250402"), "A-250401-250402");
    EXPECT_EQ(reports::gst_document_number("--20250401--20250402-"), "--20250401--2025");
}

TEST(GstRules, RateKeysOfOneBillAddUp) {
    // Four spellings of 5 add up within the first order, 1 + 2 + 3 + 4 = 10, and the second order
    // of the same bill brings 0.25 more. Negative rates, unknown keys and amounts that are not
    // numbers are dropped.
    auto bills = reports::group_bill_taxes({
        {"b", "INV-1", "2025-04-01", R"({"5%":1,"5":2," 5.0 ":3,"5%%":4,"2.5%":0.5,"-5%":9,"x":1})"},
        {"b", "INV-1", "2025-04-01", R"({"5%":0.25,"18%":true,"28%":null})"},
        {"c", "INV-2", "2025-04-01", R"([1,2])"},
        {"c", "INV-2", "2025-04-01", std::nullopt},
    });
    ASSERT_EQ(bills.size(), 2u);
    EXPECT_EQ(bills[0].rates, (std::map<std::string, double>{{"2.5", 0.5}, {"5.0", 10.25}}));
    // A bill whose orders hold no usable tax stays in the result with an empty map, so callers
    // must expect that.
    EXPECT_TRUE(bills[1].rates.empty());
    EXPECT_EQ(reports::gst_invoice_date("2025-04-01"), "01-04-2025");
    // Text that is not in YYYY-MM-DD form is passed through unchanged here, while the return
    // period below becomes empty for it.
    EXPECT_EQ(reports::gst_invoice_date("20250401"), "20250401");
    EXPECT_EQ(reports::gst_return_period("2025-04-01"), "042025");
    EXPECT_EQ(reports::gst_return_period("2025-04"), "");
}

}  // namespace
}  // namespace plivon::staff_test
