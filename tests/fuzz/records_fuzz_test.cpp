// Every route that reads a JSON body or a query record, fed a bounded number
// of seeded random and mutated inputs over loopback. Whatever the input, the
// server must answer, and never with a 500: bad input gets its 4xx refusal,
// good input its normal answer. Crashes and sanitizer reports fail the run
// too, and an input the server does not answer within the watchdog's limit
// aborts it with that input printed.
//
// A new record joins by one line in kTargets; a guard below fails while a
// record some route reads has no line there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <nlohmann/json.hpp>

#include "areas/audit_log/routes.hpp"
#include "areas/auth/records.hpp"
#include "areas/availability/records.hpp"
#include "areas/bills/records.hpp"
#include "areas/business_day/records.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/coupons/records.hpp"
#include "areas/credit_notes/records.hpp"
#include "areas/customers/records.hpp"
#include "areas/goods_receipts/records.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/images/records.hpp"
#include "areas/inventory/records.hpp"
#include "areas/labels/records.hpp"
#include "areas/loyalty/records.hpp"
#include "areas/menu_import/records.hpp"
#include "areas/notifications/records.hpp"
#include "areas/orders/records.hpp"
#include "areas/outlets/records.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/printers/records.hpp"
#include "areas/printing/records.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/recipes/records.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "areas/roles/records.hpp"
#include "areas/scanners/records.hpp"
#include "areas/staff/records.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/sync_admin/records.hpp"
#include "areas/tables/records.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "fuzz/record_fuzz.hpp"
#include "http/body_reader.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "sync/bootstrap/routes.hpp"
#include "sync/pull/bill_pull_route.hpp"
#include "time/clock_check.hpp"

namespace plivon::fuzz {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The inputs each route gets. Fixed, like the seed: CI runs the same inputs.
constexpr int kInputsPerRoute = 150;
constexpr std::uint64_t kSeed = 0x5eed'f022'2026'0001;
// Longest wait for one answer before the run is taken for hung.
constexpr auto kWatchdogLimit = std::chrono::seconds(60);

struct Target {
    std::string method;
    std::string path;  // under /api/v1; {order_item} is the fixture's order line
    std::function<nlohmann::json(Seeder&)> body;  // a body route's seed
    std::function<Pairs(Seeder&)> query;          // a query route's seed
    // The record the route reads, below the product's namespace
    // ("orders::CreateOrderRequest"); empty for an untyped body.
    std::string record{};
    // Beginnings of the "error" texts of the 500 replies the route is meant
    // to give for some input (a database constraint, a hashing failure).
    std::vector<std::string> answers_500{};
    int inputs = kInputsPerRoute;
    // Nothing is refused for the record: a body the route reads only if it
    // can, or a query every input fits (optional texts alone).
    bool refuses_nothing = false;
    KnownValues known{};  // field values for this route only

    Target&& allowing_500(std::string error_start) && {
        answers_500.push_back(std::move(error_start));
        return std::move(*this);
    }
    // For a route whose every write is slow by design (bcrypt at cost 12).
    Target&& with_inputs(int n) && {
        inputs = n;
        return std::move(*this);
    }
    Target&& optional_body() && {
        refuses_nothing = true;
        return std::move(*this);
    }
    Target&& refusing_nothing() && {
        refuses_nothing = true;
        return std::move(*this);
    }
    Target&& knowing(std::string field, nlohmann::json value) && {
        known[std::move(field)] = std::move(value);
        return std::move(*this);
    }
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.method << " " << t.path; }

// "orders::CreateOrderRequest" for plivon::orders::CreateOrderRequest.
template <class T>
std::string record_name() {
    std::string name = boost::core::demangle(typeid(T).name());
    constexpr std::string_view kTop = "plivon::";
    if (name.starts_with(kTop)) name.erase(0, kTop.size());
    return name;
}

template <class T>
Target body(std::string method, std::string path) {
    return {std::move(method), std::move(path), [](Seeder& s) { return s.record<T>(); }, {}, record_name<T>()};
}

// A body whose record is private to its route: the seed is given.
Target body_json(std::string method, std::string path, const char* seed) {
    return {std::move(method), std::move(path), [seed](Seeder&) { return nlohmann::json::parse(seed); }, {}};
}

template <class T>
Target query(std::string path) {
    return {"GET", std::move(path), {}, [](Seeder& s) { return s.template query<T>(); }, record_name<T>()};
}

// The database's refusals that some routes answer with 500 and its text.
constexpr const char* kUniqueFailed = "error returned from database: (code: 2067) UNIQUE constraint failed";
constexpr const char* kForeignKeyFailed = "error returned from database: (code: 787) FOREIGN KEY constraint failed";
// A receipt naming a line its order does not have.
constexpr const char* kNoRowsFound = "no rows returned by a query that expected to return at least one row";
constexpr const char* kPinHashFailed = "encountered unexpected or invalid data: bcrypt: ";
constexpr int kBcryptRouteInputs = 40;

const std::vector<Target>& targets() {
    static const std::vector<Target> kTargets{
        // auth
        body<auth::SignInRequest>("POST", "/auth/signin"),
        body<auth::PinLoginRequest>("POST", "/auth/pin/login"),
        body<auth::LocalSetupRequest>("POST", "/auth/local-setup"),
        body<auth::SelectOutletRequest>("POST", "/auth/select-outlet"),
        body<auth::ChangePasswordRequest>("POST", "/auth/change-password"),
        body<auth::LogoutRequest>("POST", "/auth/pin/logout"),
        // bills and payments
        query<bills::StartEndListParams>("/bills"),
        body<bills::CreateBillRequest>("POST", "/bills"),
        body<bills::MarkPaidRequest>("PUT", "/bills/bill-1/pay"),
        body<bills::VoidBillRequest>("POST", "/bills/bill-1/void"),
        body<bills::DeferBillRequest>("POST", "/bills/bill-1/defer"),
        body<bills::CreatePaymentRequest>("POST", "/payments"),
        // business day
        query<business_day::OutletStatusDateParams>("/sessions"),
        query<business_day::OutletStatusDateParams>("/sessions/active"),
        body<business_day::OpenSessionRequest>("POST", "/sessions/open"),
        body<business_day::CloseSessionRequest>("PUT", "/sessions/ses-1/close"),
        query<business_day::OutletParams>("/business-date"),
        query<business_day::OutletParams>("/clock-check"),
        body<time::ClockOverrideRequest>("POST", "/clock-check/confirm"),
        // cash shifts
        query<cash_shifts::FromToParams>("/cash-shifts"),
        body<cash_shifts::OpenCashShiftRequest>("POST", "/cash-shifts"),
        body<cash_shifts::LockShiftRequest>("PUT", "/cash-shifts/cs-1/lock"),
        body<cash_shifts::FirstCountRequest>("POST", "/cash-shifts/cs-1/count"),
        body<cash_shifts::RolloverRequest>("POST", "/cash-shifts/rollover"),
        body<cash_shifts::DismissRolloverRequest>("POST", "/cash-shifts/rollover-dismiss"),
        query<cash_shifts::OutletParams>("/cash-shifts/open-drawer"),
        // catalogue
        body<catalogue::CreateCategoryRequest>("POST", "/categories"),
        body<catalogue::UpdateCategoryRequest>("PUT", "/categories/cat-1"),
        body<catalogue::ReorderRequest>("PUT", "/categories/reorder"),
        query<catalogue::ItemListParams>("/items"),
        body<catalogue::CreateItemRequest>("POST", "/items"),
        body<catalogue::UpdateItemRequest>("PUT", "/items/it-1"),
        body<catalogue::CreateVariantRequest>("POST", "/items/it-1/variants"),
        body<catalogue::CreateVariantRequest>("PUT", "/items/it-1/variants/var-1"),
        body<catalogue::CreateAddonRequest>("POST", "/items/it-1/addons"),
        body<catalogue::CreateAddonRequest>("PUT", "/items/it-1/addons/add-1"),
        body<catalogue::CreateModifierRequest>("POST", "/modifiers"),
        body<catalogue::CreateModifierRequest>("PUT", "/modifiers/mod-1"),
        body<catalogue::UpsertOutletOverrideRequest>("PUT", "/items/it-1/outlets/out-1"),
        body<recipes::CreateIngredientRequest>("POST", "/items/it-1/ingredients"),
        body<availability::SetAvailabilityRequest>("PUT", "/items/it-1/availability"),
        body<menu_import::ImportRequest>("POST", "/import"),
        query<images::ImageQuery>("/images/items/it-1.png").refusing_nothing(),
        // coupons
        body<coupons::CreateCouponRequest>("POST", "/coupons").allowing_500(kUniqueFailed),
        body_json("PUT", "/coupons/cp-1", R"({"code":"SAVE10","discount_type":"percentage","discount_value":10})"),
        body<coupons::ValidateCouponRequest>("POST", "/coupons/validate").knowing("code", "SAVE10"),
        body<coupons::ApplyCouponRequest>("POST", "/coupons/apply")
            .knowing("code", "SAVE10")
            .allowing_500(kUniqueFailed),
        // credit notes
        query<credit_notes::DateLimitParams>("/credit-notes"),
        body<credit_notes::CreateCreditNoteRequest>("POST", "/credit-notes"),
        // customers and loyalty
        query<customers::CustomerSearchParams>("/customers"),
        body<customers::CreateCustomerRequest>("POST", "/customers"),
        body<customers::CreateCustomerRequest>("PUT", "/customers/cus-1"),
        body<loyalty::UpdateLoyaltySettingsRequest>("PUT", "/loyalty/settings"),
        query<loyalty::CustomerIdParams>("/loyalty/accounts"),
        body<loyalty::LoyaltyEarnRequest>("POST", "/loyalty/earn"),
        body<loyalty::LoyaltyRedeemRequest>("POST", "/loyalty/redeem"),
        body<loyalty::RedeemPreviewRequest>("POST", "/loyalty/redeem/preview"),
        // held orders
        body<held_orders::HoldRequest>("POST", "/held-orders"),
        body<held_orders::ResumeRequest>("POST", "/held-orders/held-1/resume").optional_body(),
        body<held_orders::ClearRequest>("POST", "/held-orders/clear").optional_body(),
        // inventory
        query<inventory::InventoryLevelQuery>("/inventory/levels"),
        body<inventory::UpdateInventoryLevelRequest>("PUT", "/inventory/levels"),
        body<inventory::SetMinQuantityRequest>("PATCH", "/inventory/levels/it-1"),
        body<inventory::AdjustInventoryRequest>("POST", "/inventory/adjust"),
        body<inventory::BulkAdjustInventoryRequest>("POST", "/inventory/adjust/bulk"),
        query<inventory::InventoryTransactionListParams>("/inventory/transactions"),
        body<inventory::CreateInventoryTransactionRequest>("POST", "/inventory/transactions"),
        body<inventory::EodWriteOffRequest>("POST", "/inventory/eod-writeoff"),
        query<inventory::ShiftParams>("/inventory/closing-count"),
        body<inventory::SubmitClosingCount>("POST", "/inventory/closing-count"),
        body<inventory::StaleDayCountRequest>("POST", "/inventory/stale-day-count"),
        body<inventory::KeptDayRequest>("POST", "/inventory/kept-day/keep"),
        body<inventory::KeptDayRequest>("POST", "/inventory/kept-day/write-off"),
        // notifications and the audit log
        query<notifications::StatusLimitParams>("/notifications"),
        query<audit_log::AuditParams>("/audit"),
        // orders
        query<orders::OrderListParams>("/orders"),
        body<orders::CreateOrderRequest>("POST", "/orders").allowing_500(kForeignKeyFailed),
        body<orders::AddOrderItemsRequest>("POST", "/orders/ord-1/items"),
        body<orders::UpdateOrderItemRequest>("PUT", "/orders/ord-1/items/{order_item}"),
        body<orders::SendCancelKotRequest>("POST", "/orders/ord-1/send-cancel-kot"),
        body<orders::ApplyDiscountRequest>("PUT", "/orders/ord-1/discount"),
        body<orders::VoidOrderRequest>("PUT", "/orders/ord-2/void"),
        body<orders::UpdateOrderRequest>("PUT", "/orders/ord-1").allowing_500(kForeignKeyFailed),
        body<orders::UpdateOrderStatusRequest>("PUT", "/orders/ord-1/status"),
        // outlets, settings and the business
        body<outlets::CreateOutletRequest>("POST", "/outlets"),
        body<outlets::UpdateBusinessRequest>("PUT", "/business"),
        body_json("PUT", "/settings", R"({"currency":"INR","receipt_footer":"Thanks"})"),
        body<outlets::UpdateSettingRequest>("PUT", "/settings/receipt_footer"),
        body<outlets::LocalCounter>("POST", "/local/counter"),
        // petty cash
        query<petty_cash::PettyCashListParams>("/accounting/petty-cash"),
        body<petty_cash::CreatePettyCashRequest>("POST", "/accounting/petty-cash"),
        query<petty_cash::PettyCashSummaryParams>("/accounting/petty-cash/summary"),
        body<petty_cash::ExpenseCategoryRequest>("POST", "/expense-categories"),
        body<petty_cash::ExpenseCategoryRequest>("PUT", "/expense-categories/ec-1"),
        // printing (bodies optional: anything unreadable counts as none)
        body<printing::PrintReceiptRequest>("POST", "/orders/ord-1/print-receipt").optional_body(),
        body<printing::OpenDrawerRequest>("POST", "/drawer/open").optional_body(),
        body<printing::TestDrawerRequest>("POST", "/printers/prn-none/open-drawer").optional_body(),
        // purchase orders (po-1 submitted, po-2 a draft)
        query<purchasing::PurchaseOrderListParams>("/purchase-orders"),
        body<purchasing::CreatePurchaseOrderRequest>("POST", "/purchase-orders"),
        body<purchasing::UpdatePurchaseOrderRequest>("PUT", "/purchase-orders/po-2"),
        body<purchasing::ReceivePORequest>("POST", "/purchase-orders/po-1/receive")
            .knowing("purchase_order_item_id", "poi-1")
            .allowing_500(kNoRowsFound),
        body<purchasing::POPaymentRequest>("POST", "/purchase-orders/po-1/payments"),
        // printers and labels (the label routes name a printer that is not there: nothing is sent)
        query<printers::OutletParams>("/printers"),
        body<printers::CreatePrinterRequest>("POST", "/printers"),
        body<printers::CreatePrinterRequest>("PUT", "/printers/prn-1"),
        body<printers::CreatePrinterGroupRequest>("POST", "/printer-groups"),
        body<printers::CreatePrinterGroupRequest>("PUT", "/printer-groups/grp-1"),
        body<labels::LabelDiagnosticRequest>("POST", "/printers/prn-none/test-label"),
        body<labels::LabelDiagnosticRequest>("POST", "/printers/prn-none/calibrate"),
        body<labels::LabelPrintRequest>("POST", "/printers/prn-none/label-print"),
        // reports
        query<reports::ReportParams>("/reports/dashboard"),
        query<reports::ReportParams>("/reports/sales-summary"),
        query<reports::ReportParams>("/reports/sales-summary/daily"),
        query<reports::ReportParams>("/reports/item-sales"),
        query<reports::GstExportParams>("/reports/gst/gstr1"),
        query<reports::GstExportParams>("/reports/gst/gstr3b"),
        // roles, staff and tables
        body<roles::CreateRoleRequest>("POST", "/roles"),
        body<roles::UpdateRoleRequest>("PUT", "/roles/role-1"),
        body<staff::CreateStaffRequest>("POST", "/staff").allowing_500(kPinHashFailed).with_inputs(kBcryptRouteInputs),
        body<staff::UpdateStaffRequest>("PUT", "/staff/st-1")
            .allowing_500(kPinHashFailed)
            .with_inputs(kBcryptRouteInputs),
        // sending a range of sales again
        body<sync_admin::ResendRange>("POST", "/sync/resend/preview"),
        body<sync_admin::ResendRange>("POST", "/sync/resend"),
        query<sync::bootstrap::BootstrapStartQuery>("/sync/bootstrap"),
        query<sync::pull::DateSpanParams>("/sync/pull-bills"),
        // suppliers and supplier deliveries
        body<suppliers::CreateSupplierRequest>("POST", "/suppliers"),
        body<suppliers::UpdateSupplierRequest>("PUT", "/suppliers/sup-1"),
        query<suppliers::SupplierOutletParams>("/inventory/supplier-items").knowing("supplier_id", "sup-1"),
        body<suppliers::DeliveryTotalRequest>("POST", "/inventory/supplier-receipts/total")
            .knowing("supplier_id", "sup-1"),
        body<goods_receipts::CreateSupplierReceiptRequest>("POST", "/inventory/supplier-receipts")
            .knowing("supplier_id", "sup-1")
            .knowing("cash_shift_id", "cs-1"),
        query<tables::TableListParams>("/tables"),
        body<tables::CreateTableRequest>("POST", "/tables"),
        body<tables::UpdateTableRequest>("PUT", "/tables/tbl-1"),
        body<tables::UpdateTableRequest>("PATCH", "/tables/tbl-1"),
        // barcode scanners
        query<scanners::ScannerListParams>("/barcode-scanners"),
        body<scanners::CreateBarcodeScannerRequest>("POST", "/barcode-scanners"),
        body<scanners::CreateBarcodeScannerRequest>("PUT", "/barcode-scanners/bs-1"),
    };
    return kTargets;
}

// Field values that name the fixture's rows, and a few plausible ones.
const KnownValues& known_values() {
    static const KnownValues kKnown{
        {"business_id", "biz-1"},
        {"outlet_id", "out-1"},
        {"item_id", "it-1"},
        {"category_id", "cat-1"},
        {"variant_id", "var-1"},
        {"addon_id", "add-1"},
        {"customer_id", "cus-1"},
        {"table_id", "tbl-1"},
        {"order_id", "ord-1"},
        {"session_id", "ses-1"},
        {"shift_id", "cs-1"},
        {"staff_id", "st-1"},
        {"role_id", "role-1"},
        {"date", "2025-03-01"},
        {"business_date", "2025-03-01"},
        {"from", "2025-03-01"},
        {"to", "2025-03-02"},
        {"start_date", "2025-03-01"},
        {"end_date", "2025-03-02"},
        {"date_from", "2025-03-01"},
        {"date_to", "2025-03-02"},
        {"quantity", 2},
        {"page", 1},
        {"limit", 10},
    };
    return kKnown;
}

// A record named in the sources: its name as written, the namespace it is
// written in, and where.
struct WrittenName {
    std::string written;     // "CreateOrderRequest", "time::ClockOverrideRequest"
    std::string namespace_;  // "orders", "sync::pull"
    std::string where;       // "src/areas/orders/routes.cpp:41"
};

// What the route readers in the sources read, and the aliases they may name.
struct SourceScan {
    std::vector<WrittenName> reads;
    // "loyalty::LoyaltyEarnRequest" -> what its `using` names.
    std::map<std::string, WrittenName, std::less<>> aliases;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The innermost product namespace open at `offset`, without "plivon::".
std::string namespace_at(const std::string& source, std::size_t offset) {
    static const std::regex kNamespace(R"(\bnamespace plivon((?:::\w+)*) \{)");
    const std::string before = source.substr(0, offset);
    std::string ns;
    for (std::sregex_iterator n(before.begin(), before.end(), kNamespace), none; n != none; ++n) ns = (*n)[1];
    if (ns.starts_with("::")) ns.erase(0, 2);
    return ns;
}

// Every record a route reads from its request, found in the sources: each
// call of a body or query reader with the record it names. A template's
// parameter and an untyped body (nlohmann::json) name no record.
SourceScan scan_sources(const std::filesystem::path& src) {
    static const std::regex kReaders[] = {
        std::regex(R"((?:read_json_body|query_params|optional_body)<([A-Za-z_][A-Za-z0-9_:]*)>\()"),
        std::regex(R"(read_query<([A-Za-z_][A-Za-z0-9_:]*)>\(\s*request)"),
        std::regex(R"(json::read<([A-Za-z_][A-Za-z0-9_:]*)>\(\s*request\.body)"),
    };
    static const std::regex kAlias(R"(\busing ([A-Za-z_]\w*) = ([A-Za-z_][A-Za-z0-9_:]*);)");
    SourceScan out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string source = read_file(entry.path());
        const std::string file = std::filesystem::relative(entry.path(), src.parent_path()).string();
        auto where = [&](std::size_t offset) {
            const auto line = 1 +
                              std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
            return file + ":" + std::to_string(line);
        };
        for (const std::regex& reader : kReaders) {
            for (std::sregex_iterator it(source.begin(), source.end(), reader), end; it != end; ++it) {
                const std::string name = (*it)[1];
                if (name == "nlohmann::json") continue;
                if (std::regex_search(source, std::regex("(?:typename|class)\\s+" + name + "\\s*[,>=]"))) continue;
                const auto at = static_cast<std::size_t>(it->position());
                out.reads.push_back({name, namespace_at(source, at), where(at)});
            }
        }
        for (std::sregex_iterator it(source.begin(), source.end(), kAlias), end; it != end; ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            const std::string ns = namespace_at(source, at);
            std::string alias = ns;
            if (!alias.empty()) alias += "::";
            alias += (*it)[1];
            out.aliases.emplace(std::move(alias), WrittenName{(*it)[2], ns, where(at)});
        }
    }
    return out;
}

// The names a record written in a namespace may stand for, innermost first:
// "Foo" in sync::pull is sync::pull::Foo, sync::Foo or Foo.
std::vector<std::string> candidate_names(const WrittenName& name) {
    std::vector<std::string> out;
    std::string ns = name.namespace_;
    for (;;) {
        out.push_back(ns.empty() ? name.written : ns + "::" + name.written);
        if (ns.empty()) break;
        const auto cut = ns.rfind("::");
        ns = cut == std::string::npos ? std::string() : ns.substr(0, cut);
    }
    return out;
}

// The record's name as the fuzz table knows it, through an alias when the
// reader names one; none when no row reads it.
std::optional<std::string> row_for(const WrittenName& read, const SourceScan& scan,
                                   const std::set<std::string, std::less<>>& covered) {
    for (const std::string& name : candidate_names(read)) {
        if (covered.contains(name)) return name;
        if (auto alias = scan.aliases.find(name); alias != scan.aliases.end()) {
            for (const std::string& target : candidate_names(alias->second)) {
                if (covered.contains(target)) return target;
            }
        }
    }
    return std::nullopt;
}

// A record some route reads with no row here is a reader nobody fuzzes: the
// guard names it with the place that reads it.
TEST(FuzzTable, EveryRecordARouteReadsHasARow) {
    std::set<std::string, std::less<>> covered;
    for (const Target& t : targets()) {
        if (!t.record.empty()) covered.insert(t.record);
    }
    const SourceScan scan = scan_sources(std::filesystem::path(PLIVON_SOURCE_DIR) / "src");
    std::set<std::string> found;
    for (const WrittenName& read : scan.reads) {
        const auto row = row_for(read, scan, covered);
        found.insert(row.value_or(candidate_names(read).front()));
        EXPECT_TRUE(row.has_value()) << read.where << " reads " << candidate_names(read).front()
                                     << ", which has no row in the fuzz table";
    }
    // The scan must find the readers at all, or it would pass on nothing.
    EXPECT_GE(found.size(), 100u) << "the scan of the sources found too few route readers";
    EXPECT_TRUE(found.contains("orders::CreateOrderRequest"));
    EXPECT_TRUE(found.contains("sync::pull::DateSpanParams"));
}

std::string test_name(const Target& t) {
    std::string out = t.method + "_";
    for (char c : t.path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Aborts the run, with the input in hand, when one answer takes too long: a
// hung handler would otherwise only show as the test's overall timeout.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  const auto seen = beats_;
                  if (changed_.wait_for(lock, kWatchdogLimit, [&] { return stop_ || beats_ != seen; })) continue;
                  std::fprintf(stderr, "no answer within %lld s to %s\n",
                               static_cast<long long>(kWatchdogLimit.count()), current_.c_str());
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void beat(std::string current) {
        {
            std::lock_guard lock(mutex_);
            ++beats_;
            current_ = std::move(current);
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t beats_ = 0;
    std::string current_;
    bool stop_ = false;
    std::thread thread_;
};

// FNV-1a: unlike std::hash, the same on every standard library.
std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3;
    return h;
}

// A 500 whose "error" begins as the route means it to for some input.
bool answers_as_meant(const Target& target, const test::HttpResponse& reply) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return false;
    const std::string error = body["error"].get<std::string>();
    for (const std::string& start : target.answers_500) {
        if (error.starts_with(start)) return true;
    }
    return false;
}

class RecordFuzz : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        test::TestServer::Options options;
        options.cloud_url = cloud_.url();
        server_ = std::make_unique<test::TestServer>(options);
        server_->clock().pin(*base::parse_timestamp("2025-03-01T09:15:02.1234567Z"));
        test::Seed(server_->pool()).organization().business({}).outlet({});
        for (const char* sql : {
                 "INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Drinks')",
                 "INSERT INTO items (id, business_id, name, category_id, tax_rate, tax_inclusive) "
                 "VALUES ('it-1', 'biz-1', 'Tea', 'cat-1', 5, 0)",
                 "INSERT INTO item_variants (id, business_id, item_id, name) VALUES ('var-1', 'biz-1', 'it-1', "
                 "'Large')",
                 "INSERT INTO item_addons (id, business_id, item_id, name) VALUES ('add-1', 'biz-1', 'it-1', 'Milk')",
                 "INSERT INTO item_modifiers (id, business_id, name) VALUES ('mod-1', 'biz-1', 'Spice')",
                 "INSERT INTO customers (id, business_id, name, phone) VALUES ('cus-1', 'biz-1', 'Asha', '9000000001')",
                 "INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('tbl-1', 'biz-1', "
                 "'out-1', 'T1')",
                 "INSERT INTO coupons (id, business_id, code, discount_type, discount_value) "
                 "VALUES ('cp-1', 'biz-1', 'SAVE10', 'percentage', 10)",
                 "INSERT INTO roles (id, business_id, name, slug) VALUES ('role-1', 'biz-1', 'Waiter', 'waiter')",
                 "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-1', 'biz-1', 'Ravi', "
                 "'S1')",
                 "INSERT INTO business_sessions (id, business_id, outlet_id, business_date) "
                 "VALUES ('ses-1', 'biz-1', 'out-1', '2025-03-01')",
                 "INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id) "
                 "VALUES ('cs-1', 'biz-1', 'out-1', 'st-1')",
                 "INSERT INTO purchase_orders (id, business_id, outlet_id, po_number, status) "
                 "VALUES ('po-1', 'biz-1', 'out-1', 'PO-1', 'submitted'), ('po-2', 'biz-1', 'out-1', 'PO-2', 'draft')",
                 "INSERT INTO purchase_order_items (id, purchase_order_id, item_id, item_name, quantity_ordered, "
                 "unit_cost) VALUES ('poi-1', 'po-1', 'it-1', 'Tea', 1000000, 5)",
                 "INSERT INTO suppliers (id, business_id, name) VALUES ('sup-1', 'biz-1', 'Dairy')",
                 "INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address) "
                 "VALUES ('prn-1', 'biz-1', 'out-1', 'Bar', 'usb', 'Bar')",
                 "INSERT INTO printer_groups (id, business_id, name, created_at, updated_at) "
                 "VALUES ('grp-1', 'biz-1', 'Grill', 'x', 'x')",
             }) {
            auto done = server_->pool().execute(sql);
            ASSERT_TRUE(done.has_value()) << done.error().text() << " in " << sql;
        }
        token_ = test::token_for(*server_);

        // Two orders: one the inputs work on, one they may void.
        test::HttpClient client(server_->port());
        client.set_bearer(token_);
        for (const char* id : {"ord-1", "ord-2"}) {
            const nlohmann::json order{
                {"id", id},
                {"outlet_id", "out-1"},
                {"items", {{{"item_id", "it-1"}, {"item_name", "Tea"}, {"quantity", 2}, {"unit_price", 10}}}}};
            auto r = client.post_json("/api/v1/orders", order.dump());
            ASSERT_EQ(r.status, 201u) << r.body;
            if (order_item_.empty()) order_item_ = r.json()["items"][0]["id"].get<std::string>();
        }
    }

    std::string path_of(const Target& t) const {
        std::string path = "/api/v1" + t.path;
        if (const auto at = path.find("{order_item}"); at != std::string::npos) {
            path.replace(at, std::string("{order_item}").size(), order_item_);
        }
        return path;
    }

    test::FakeCloud cloud_;
    std::unique_ptr<test::TestServer> server_;
    std::string token_;
    std::string order_item_;
};

TEST_P(RecordFuzz, NoInputGetsA500OrGoesUnanswered) {
    const Target& target = GetParam();
    const std::string path = path_of(target);
    // Each route has its own stream, so a route added later changes no other
    // route's inputs.
    Rng rng(kSeed ^ stable_hash(target.method + " " + target.path));
    KnownValues known = known_values();
    for (const auto& [field, value] : target.known) known[field] = value;
    Seeder seeder(known);
    test::HttpClient client(server_->port());
    client.set_bearer(token_);
    Watchdog watchdog;

    // PLIVON_FUZZ_SCALE multiplies the inputs for a longer run by hand; CI
    // runs the fixed count.
    int inputs = target.inputs;
    if (const char* scale = std::getenv("PLIVON_FUZZ_SCALE")) inputs *= std::max(1, std::atoi(scale));
    int failures = 0;
    int routed = 0;   // answered by the route, not refused by the router
    int refused = 0;  // refused by the route's reader (or its checks)
    for (int i = 0; i < inputs && failures < 5; ++i) {
        Input input;
        std::string target_url = path;
        std::string sent_body;
        if (target.body) {
            input = mutate_body(target.body(seeder), rng, http::kDefaultBodyLimit);
            sent_body = input.text;
        } else {
            input = mutate_query(target.query(seeder), rng);
            target_url += "?" + input.text;
        }
        const std::string description = target.method + " " + printable(target_url, 200) + " [" + input.what +
                                        "] body: " + printable(sent_body);
        watchdog.beat(description);
        test::HttpResponse reply;
        try {
            reply = client.request(target.method, target_url, sent_body, {{"Content-Type", "application/json"}});
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer (" << e.what() << ") to " << description;
            ++failures;
            continue;
        }
        if (reply.status >= 500 || reply.status < 200) {
            if (reply.status == 500 && answers_as_meant(target, reply)) continue;
            ADD_FAILURE() << reply.status << " " << printable(reply.body) << "\n  for " << description;
            ++failures;
            continue;
        }
        // What is answered as JSON is JSON (no NaN or infinity written out).
        if (reply.status != 405 && !(reply.status == 404 && reply.body.empty())) ++routed;
        if (reply.status == 400 || reply.status == 422) ++refused;
        const auto type = reply.header("Content-Type");
        if (type && type->starts_with("application/json") &&
            nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) {
            ADD_FAILURE() << reply.status << " with a body that is not JSON: " << printable(reply.body) << "\n  for "
                          << description;
            ++failures;
        }
    }
    // The inputs reached the route's reader: a mistyped path in the table
    // would otherwise pass on the router's 404s alone.
    EXPECT_GT(routed, 0) << "no input reached the route";
    if (!target.refuses_nothing) {
        EXPECT_GT(refused, 0) << "no input was refused: is the record read at all?";
    }
    // The server still serves after every input.
    auto health = client.get("/api/v1/health");
    EXPECT_EQ(health.status, 200u) << health.body;
}

INSTANTIATE_TEST_SUITE_P(Routes, RecordFuzz, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return test_name(info.param); });

}  // namespace
}  // namespace plivon::fuzz
