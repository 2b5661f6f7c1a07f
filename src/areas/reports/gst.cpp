/*
 * Turns bill rows into tax figures and writes them as GSTR-1 and GSTR-3B text, in CSV or JSON.
 * group_bill_taxes comes first: it folds the joined rows into one entry per bill, with tax amounts
 * under a normalised rate text. The writers read that text back as a number and work out the
 * taxable value from the tax, as the rows carry only tax. Each bill's tax is split and rounded
 * before anything is summed, so the totals are sums of rounded amounts. Nothing is kept between
 * calls.
 */
#include "areas/reports/gst.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/money.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"

namespace plivon::reports {

namespace {

// Exactly three parts when split at '-'.
std::optional<std::array<std::string_view, 3>> three_parts(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = text.find('-', start);
        // Tested before the write, so a fourth part returns here instead of running past the
        // array. Empty parts count: "--" has three.
        if (count == 3) return std::nullopt;
        parts[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (count != 3) return std::nullopt;
    return parts;
}

// Serialises both the hashed data and the finished files, so they share one text form.
std::string compact(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

// Finite numbers as they are; others as null.
nlohmann::json number_or_null(double value) {
    // JSON has no NaN or infinity. A rate text such as "inf" does parse as a number, so it can get
    // this far.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// Per-rate totals of every bill, keyed by `key_of(rate text)`.
template <class KeyOf>
std::map<std::string, GstRateTotals> rate_totals(const std::vector<BillTaxes>& bills, KeyOf key_of) {
    // Splitting per bill matters: two bills with 0.25 tax each give CGST 0.26 and SGST 0.24, while
    // splitting their sum of 0.50 would give 0.25 and 0.25.
    std::map<std::string, GstRateTotals> totals;
    for (const auto& bill : bills) {
        for (const auto& [rate, amount] : bill.rates) {
            const GstSplit split = split_gst_tax(amount, parse_rate_number(rate));
            auto& t = totals[key_of(rate)];
            t.taxable += split.taxable;
            t.cgst += split.cgst;
            t.sgst += split.sgst;
        }
    }
    return totals;
}

// One rate across all bills, with amounts already rounded to two decimals.
struct RateRow {
    double rate = 0.0;
    double taxable = 0.0;
    double cgst = 0.0;
    double sgst = 0.0;
};

// The rows with their totals, which add up the rounded row values so that the printed rows sum to
// the printed total.
struct RateRows {
    std::vector<RateRow> rows;
    double taxable = 0.0;
    double cgst = 0.0;
    double sgst = 0.0;
    double tax = 0.0;
};

// Rows follow the byte order of the rate text, so "12.0" comes before "5.0".
RateRows gstr3b_rows(const std::vector<BillTaxes>& bills) {
    RateRows out;
    for (const auto& [rate, t] : rate_totals(bills, [](const std::string& rate) { return rate; })) {
        RateRow row{parse_rate_number(rate), round2(t.taxable), round2(t.cgst), round2(t.sgst)};
        out.taxable += row.taxable;
        out.cgst += row.cgst;
        out.sgst += row.sgst;
        out.rows.push_back(row);
    }
    // Rounded again because adding two-decimal doubles leaves small binary residues.
    out.taxable = round2(out.taxable);
    out.cgst = round2(out.cgst);
    out.sgst = round2(out.sgst);
    out.tax = round2(out.cgst + out.sgst);
    return out;
}

}  // namespace

double round2(double value) { return base::round_cents(value); }

// This text is the grouping key: 5 and 5.0 both become "5.0", and rates that print alike share one
// total.
std::string gst_rate_text(double rate) { return fmt::format("{:.1f}", rate); }

// std::from_chars takes no leading '+', so one is removed first. The second sign check stops "+-5"
// from being read as -5.
double parse_rate_number(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return 0.0;
    }
    if (digits.empty()) return 0.0;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text has to be consumed, so "5%" gives 0, as does a number too large for a double.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0.0;
    return value;
}

std::vector<BillTaxes> group_bill_taxes(const std::vector<GstBillRow>& rows) {
    std::vector<BillTaxes> bills;
    // Holds positions in `bills`, not pointers, because push_back may move the elements.
    std::map<std::string, std::size_t, std::less<>> index_of;
    for (const auto& row : rows) {
        auto [it, inserted] = index_of.try_emplace(row.id, bills.size());
        // Runs before the breakdown is looked at, so a bill without taxes still gets an entry,
        // with empty rates. Number and date come from the bill's first row.
        if (inserted) bills.push_back(BillTaxes{row.bill_number, row.business_date, {}});
        if (!row.tax_breakdown) continue;
        // With exceptions turned off, malformed text comes back as a discarded value, and only
        // that row's taxes are skipped.
        const auto breakdown = nlohmann::json::parse(*row.tax_breakdown, nullptr, false);
        if (breakdown.is_discarded() || !breakdown.is_object()) continue;
        auto& rates = bills[it->second].rates;
        for (const auto& [key, value] : breakdown.items()) {
            // " 5% " is trimmed to "5%", loses its '%', reads as 5 and is stored under "5.0".
            std::string_view rate_key = base::trim_white_space(key);
            while (!rate_key.empty() && rate_key.back() == '%') rate_key.remove_suffix(1);
            const double rate = parse_rate_number(rate_key);
            // Written as !(rate > 0.0) so that NaN is dropped too, along with zero, negative and
            // unreadable rates.
            if (!(rate > 0.0) || !value.is_number()) continue;
            // Adds up over the orders of a bill and over spellings of a rate: "5%" with 10 and
            // "5.0" with 2.5 give 12.5 under "5.0".
            rates[gst_rate_text(rate)] += value.get<double>();
        }
    }
    return bills;
}

// For 12.25 tax at 5 per cent: CGST is 6.125 rounded to 6.13, SGST is the remaining 6.12, and the
// taxable value is 12.25 / 0.05 = 245.00.
GstSplit split_gst_tax(double amount, double rate) {
    GstSplit s;
    s.tax = std::round(amount * 100.0) / 100.0;
    s.cgst = std::round(s.tax * 0.5 * 100.0) / 100.0;
    // Taken as the remainder, not as a second rounded half, so that the two parts add up to the
    // tax.
    s.sgst = std::round((s.tax - s.cgst) * 100.0) / 100.0;
    // A zero rate has no taxable value to work back to; the test also avoids the division by zero.
    s.taxable = rate > 0.0 ? std::round(s.tax / (rate / 100.0) * 100.0) / 100.0 : 0.0;
    return s;
}

// Numbers that fit stay as they are. Longer ones lose the first two digits of each eight-digit
// part: "AB1-20250401-0012" (17 bytes) becomes "AB1-250401-0012" (15).
std::string gst_document_number(std::string_view bill_number) {
    constexpr std::size_t kMax = 16;
    if (bill_number.size() <= kMax) return std::string(bill_number);
    std::string shortened;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = bill_number.find('-', start);
        std::string_view part = bill_number.substr(start, dash == std::string_view::npos ? std::string_view::npos
                                                                                         : dash - start);
        const bool eight_digits = part.size() == 8 && part.find_first_not_of("0123456789") == std::string_view::npos;
        shortened.append(eight_digits ? part.substr(2) : part);
        if (dash == std::string_view::npos) break;
        shortened.push_back('-');
        start = dash + 1;
    }
    if (shortened.size() <= kMax) return shortened;
    // If shortening is not enough, the cut is made from the original text:
    // "MAIN-OUTLET-20250401-0012" gives "MAIN-OUTLET-2025".
    return std::string(bill_number.substr(0, kMax));
}

// Only reverses the three parts; it does not check that they are digits or form a real date.
std::string gst_invoice_date(std::string_view business_date) {
    const auto parts = three_parts(business_date);
    if (!parts) return std::string(business_date);
    return fmt::format("{}-{}-{}", (*parts)[2], (*parts)[1], (*parts)[0]);
}

std::string gst_return_period(std::string_view start_date) {
    const auto parts = three_parts(start_date);
    if (!parts) return {};
    return fmt::format("{}{}", (*parts)[1], (*parts)[0]);
}

// Looks at the length alone, so an empty code stays empty.
std::string normalise_state_code(std::string_view state_code) {
    if (state_code.size() == 1) return "0" + std::string(state_code);
    return std::string(state_code);
}

// Writes one line per bill and rate, so a bill without rates adds none. Bill numbers appear in
// full here, not shortened as in the JSON document summary.
std::string gstr1_csv(const std::vector<BillTaxes>& bills) {
    std::string out = "invoice_number,invoice_date,taxable_value,sac,rate,cgst,sgst,total_tax\n";
    for (const auto& bill : bills) {
        const std::string date = gst_invoice_date(bill.business_date);
        for (const auto& [rate, amount] : bill.rates) {
            const double rate_number = parse_rate_number(rate);
            const GstSplit s = split_gst_tax(amount, rate_number);
            out += fmt::format("{},{},{:.2f},9963,{:.1f},{:.2f},{:.2f},{:.2f}\n", bill.bill_number, date, s.taxable,
                               rate_number, s.cgst, s.sgst, s.tax);
        }
    }
    return out;
}

std::string gstr1_json(const std::vector<BillTaxes>& bills, const GstIdentity& identity, std::string_view start_date,
                       const GstDocStats& stats) {
    // One identity serves all bills, so there is one key per rate, such as "27|5.0", which the
    // loop below splits into "pos" and "rt" at the first '|'. The state code must therefore not
    // contain that character.
    const auto totals = rate_totals(bills, [&](const std::string& rate) { return identity.state_code + "|" + rate; });

    nlohmann::json b2cs = nlohmann::json::array();
    double taxable_total = 0.0;
    double cgst_total = 0.0;
    double sgst_total = 0.0;
    for (const auto& [key, t] : totals) {
        const std::size_t bar = key.find('|');
        // Rounded before being added to the totals, so that the single HSN row agrees with the sum
        // of the b2cs rows.
        const double txval = round2(t.taxable);
        const double camt = round2(t.cgst);
        const double samt = round2(t.sgst);
        taxable_total += txval;
        cgst_total += camt;
        sgst_total += samt;
        b2cs.push_back({
            {"camt", camt},
            {"csamt", 0.0},
            {"flag", "N"},
            {"iamt", 0.0},
            {"pos", key.substr(0, bar)},
            {"rt", number_or_null(parse_rate_number(std::string_view(key).substr(bar + 1)))},
            {"samt", samt},
            {"sply_ty", "INTRA"},
            {"txval", txval},
            {"typ", "OE"},
        });
    }
    taxable_total = round2(taxable_total);
    cgst_total = round2(cgst_total);
    sgst_total = round2(sgst_total);

    // Without bills, or with either bound absent, both ends of the document range are written as
    // "0".
    const bool numbered = stats.tot_cnt > 0 && stats.min_bn && stats.max_bn;
    // Never below zero, even if more cancellations than documents are counted; 10 documents with 3
    // cancelled give 7.
    const std::int64_t net_issue = std::max<std::int64_t>(stats.tot_cnt - stats.cancel_cnt, 0);
    nlohmann::json docs = {
        {"cancel", stats.cancel_cnt}, {"from", numbered ? gst_document_number(*stats.min_bn) : std::string("0")},
        {"net_issue", net_issue},     {"to", numbered ? gst_document_number(*stats.max_bn) : std::string("0")},
        {"totcnt", stats.tot_cnt},
    };
    nlohmann::json hsn_row = {
        {"camt", cgst_total},
        {"csamt", 0.0},
        {"desc", "Restaurant Services"},
        {"hsn_sc", "9963"},
        {"iamt", 0.0},
        {"num", 1},
        {"qty", 1.0},
        {"samt", sgst_total},
        {"txval", taxable_total},
        {"uqc", "OTH"},
        {"val", round2(taxable_total + cgst_total + sgst_total)},
    };
    const std::string fp = gst_return_period(start_date);
    nlohmann::json data = {
        {"b2cs", std::move(b2cs)},
        {"cur_gt", 0.0},
        {"doc_issue",
         {{"doc_det", nlohmann::json::array({{{"doc_num", 1}, {"docs", nlohmann::json::array({docs})}}})}}},
        {"fp", fp},
        {"gstin", identity.gstin},
        {"gt", 0.0},
        {"hsn", {{"data", nlohmann::json::array({hsn_row})}}},
    };
    // The hash covers only `data`, and has to be taken before `data` is moved into the file object
    // below.
    const std::string hash = base::sha256_hex(compact(data));
    nlohmann::json file = {
        {"data", std::move(data)}, {"fp", fp}, {"gstin", identity.gstin}, {"hash", hash}, {"version", "4.0"},
    };
    return compact(file);
}

std::string gstr3b_csv(const std::vector<BillTaxes>& bills) {
    const RateRows r = gstr3b_rows(bills);
    std::string out = "tax_rate,taxable_value,cgst,sgst,total_tax\n";
    for (const auto& row : r.rows) {
        out += fmt::format("{:.1f}%,{:.2f},{:.2f},{:.2f},{:.2f}\n", row.rate, row.taxable, row.cgst, row.sgst,
                           round2(row.cgst + row.sgst));
    }
    // The total line uses the sums from gstr3b_rows, which gstr3b_json writes as well, so both
    // formats agree.
    out += fmt::format("Total,{:.2f},{:.2f},{:.2f},{:.2f}\n", r.taxable, r.cgst, r.sgst, r.tax);
    return out;
}

std::string gstr3b_json(const std::vector<BillTaxes>& bills, std::string_view gstin, std::string_view start_date,
                        std::string_view end_date) {
    const RateRows r = gstr3b_rows(bills);
    nlohmann::json rate_wise = nlohmann::json::array();
    for (const auto& row : r.rows) {
        rate_wise.push_back({
            {"cgst", row.cgst},
            {"rate", number_or_null(row.rate)},
            {"sgst", row.sgst},
            {"taxable_value", row.taxable},
            {"total_tax", round2(row.cgst + row.sgst)},
        });
    }
    // Both dates are copied as given, without the reordering that GSTR-1 applies.
    nlohmann::json file = {
        {"end_date", end_date},
        {"gstin", gstin},
        {"rate_wise", std::move(rate_wise)},
        {"start_date", start_date},
        {"total_cgst", r.cgst},
        {"total_sgst", r.sgst},
        {"total_tax", r.tax},
        {"total_taxable_val", r.taxable},
    };
    return compact(file);
}

}  // namespace plivon::reports
