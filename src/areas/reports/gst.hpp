#pragma once
// GST returns built from the taxes of bills: the per-bill grouping of order
// tax breakdowns, the CGST/SGST split and the GSTR-1 and GSTR-3B files.
// Everything here is pure; the reads live in store.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::reports {

// The query string of both GST exports.
struct GstExportParams {
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> outlet_id;
    std::optional<std::string> format;
};
BOOST_DESCRIBE_STRUCT(GstExportParams, (), (start_date, end_date, outlet_id, format))

struct GstIdentity {
    std::string gstin;
    std::string state_code;
};

// One row of the bill query: a bill, joined to one of its live orders.
struct GstBillRow {
    std::string id;
    std::string bill_number;
    std::string business_date;
    std::optional<std::string> tax_breakdown;
};
BOOST_DESCRIBE_STRUCT(GstBillRow, (), (id, bill_number, business_date, tax_breakdown))

// The taxes of one bill by rate text ("5.0", "12.0"), in byte order of the text.
struct BillTaxes {
    std::string bill_number;
    std::string business_date;
    std::map<std::string, double> rates;
};

struct GstRateTotals {
    double taxable = 0.0;
    double cgst = 0.0;
    double sgst = 0.0;
};

struct GstSplit {
    double tax = 0.0;
    double cgst = 0.0;
    double sgst = 0.0;
    double taxable = 0.0;
};

// Bill-number statistics of a range for the document summary.
struct GstDocStats {
    std::optional<std::string> min_bn;
    std::optional<std::string> max_bn;
    std::int64_t tot_cnt = 0;
    std::int64_t cancel_cnt = 0;
};
BOOST_DESCRIBE_STRUCT(GstDocStats, (), (min_bn, max_bn, tot_cnt, cancel_cnt))

enum class GstFormat { csv, json };

// Rounded to two decimals, halves away from zero.
double round2(double value);

// The rate in per cent with one decimal ("5.0", "2.5").
std::string gst_rate_text(double rate);

// Reads a rate text back as a number; 0 for text that is not one.
double parse_rate_number(std::string_view text);

// One BillTaxes per bill, in order of each bill's first row.
std::vector<BillTaxes> group_bill_taxes(const std::vector<GstBillRow>& rows);

// Tax, CGST, SGST and taxable value of one bill's tax at one rate. An odd
// paisa goes to CGST.
GstSplit split_gst_tax(double amount, double rate);

// A document number of at most 16 bytes.
std::string gst_document_number(std::string_view bill_number);

// "2025-04-01" -> "01-04-2025"; other text as it stands.
std::string gst_invoice_date(std::string_view business_date);

// "2025-04-01" -> "042025"; "" for text that is not three parts.
std::string gst_return_period(std::string_view start_date);

// "7" -> "07"; longer codes unchanged.
std::string normalise_state_code(std::string_view state_code);

std::string gstr1_csv(const std::vector<BillTaxes>& bills);
// The return file; `state_code` already normalised.
std::string gstr1_json(const std::vector<BillTaxes>& bills, const GstIdentity& identity, std::string_view start_date,
                       const GstDocStats& stats);

std::string gstr3b_csv(const std::vector<BillTaxes>& bills);
std::string gstr3b_json(const std::vector<BillTaxes>& bills, std::string_view gstin, std::string_view start_date,
                        std::string_view end_date);

}  // namespace plivon::reports
