// KOT routing, the print of unsent lines, the batch reprint and the update
// job after cancelled or reduced lines.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/printers/service.hpp"
#include "areas/printing/service.hpp"
#include "areas/printing/store.hpp"
#include "areas/printing/ticket_render.hpp"
#include "areas/staff/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db/read_snapshot.hpp"
#include "db/transaction.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/tasks.hpp"
#include "telemetry/log_event.hpp"
#include "time/business_time.hpp"
#include "time/local_time.hpp"
#include "time/outlet_zone.hpp"

namespace plivon::printing {

namespace {

using nlohmann::json;

// The lines belong to the orders area, which hands in the mark through the
// state; without it no line is marked.
std::expected<std::int64_t, db::DbError> mark_lines_sent(const runtime::AppState& state, std::string_view order_id,
                                                         const std::vector<std::string>& line_ids) {
    const runtime::KotSentMark mark = state.hooks().kot_sent_mark;
    if (mark == nullptr || line_ids.empty()) return 0;
    db::DbPool& pool = *state.pool;
    // A write like any other: through the writer, never on a pooled reader.
    return db::run_in_transaction(pool, [&](db::Connection& conn) { return mark(conn, order_id, line_ids); });
}

// Prints of one order's unsent lines run one at a time, so two overlapping
// requests cannot both print the same lines.
class OrderLocks {
public:
    class Guard {
    public:
        Guard(OrderLocks& locks, std::string id) : locks_(locks), id_(std::move(id)) {
            std::unique_lock lock(locks_.mutex_);
            locks_.cv_.wait(lock, [&] { return !locks_.busy_.contains(id_); });
            locks_.busy_.insert(id_);
        }
        ~Guard() {
            {
                std::lock_guard lock(locks_.mutex_);
                locks_.busy_.erase(id_);
            }
            locks_.cv_.notify_all();
        }

    private:
        OrderLocks& locks_;
        std::string id_;
    };

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string, std::less<>> busy_;
};

OrderLocks& order_locks() {
    static OrderLocks locks;
    return locks;
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
template <typename T>
json opt_or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

KotLine line_from_row(store::KotLineDbRow row) {
    KotLine line;
    line.id = std::move(row.id);
    line.item_name = std::move(row.item_name);
    line.variant_name = std::move(row.variant_name);
    line.quantity = row.quantity;
    if (row.unit_price > 0) line.unit_price = row.unit_price;
    line.printer_group = std::move(row.printer_group_id);
    line.notes = std::move(row.notes);
    line.batch_number = row.batch_number;
    line.cancelled = row.cancelled_at.has_value();
    line.original_quantity = row.original_quantity;
    return line;
}

json item_object(const KotLine& line, bool with_changes) {
    json item = json::object();
    item["qty"] = number_or_null(line.quantity);
    item["name"] = line.item_name;
    item["variant"] = opt_or_null(line.variant_name);
    item["addons"] = line.addons;
    item["notes"] = opt_or_null(line.notes);
    item["unit_price"] = line.unit_price ? number_or_null(*line.unit_price) : json(nullptr);
    if (with_changes) {
        item["cancelled"] = line.cancelled;
        item["original_qty"] = line.original_quantity ? number_or_null(*line.original_quantity) : json(nullptr);
    }
    return item;
}

std::string table_name_of(const std::optional<store::KotHeader>& header) {
    if (!header || header->table_number.empty()) return "Takeaway";
    return "Table " + header->table_number;
}

time::TimeZone zone_for(const db::RareRead& rare, std::string_view business_id,
                        const std::optional<std::string>& outlet_id) {
    std::optional<std::string_view> outlet;
    if (outlet_id) outlet = *outlet_id;
    auto zone = time::outlet_timezone(rare, outlet, business_id);
    if (zone) return *zone;
    if (auto kolkata = time::TimeZone::find(time::kDefaultTimezone)) return *kolkata;
    return time::TimeZone::utc();
}

// Texts as a list: in square brackets, each quoted with backslash escapes.
std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += base::debug_quoted(texts[i]);
    }
    return out + "]";
}

std::string outlet_debug(const std::optional<std::string>& outlet) {
    return outlet ? "Some(" + base::debug_quoted(*outlet) + ")" : std::string("None");
}

// Printer ids in the order of their first line, with their lines.
using PrinterLines = std::vector<std::pair<std::string, std::vector<std::size_t>>>;

void add_to_printer(PrinterLines& map, const std::string& printer_id, std::size_t line) {
    for (auto& [id, lines] : map) {
        if (id == printer_id) {
            lines.push_back(line);
            return;
        }
    }
    map.push_back({printer_id, {line}});
}

// The three ways kitchen tickets go out. They share the lines, the routing,
// the ticket and its rendering, and differ only in what the ticket shows and
// how a printer that cannot be read again is reported.
enum class KotRun {
    // The unsent lines, as ordinary lines (no cancel, no change), batch 0
    // printed as batch 1, named after the caller. A line that finds no
    // printer, and a printer that cannot be read again, are reported.
    first_print,
    // One batch as it stands now: cancelled lines struck through, changed
    // quantities shown against what was sent. Reported as the first print.
    reprint,
    // Batches whose lines changed, as "ORDER UPDATE" tickets named after the
    // caller; nobody waits for a report, so a printer that cannot be read
    // again is only logged.
    update,
};

// What every ticket of one order shares.
struct KotOrder {
    std::string business_id;
    std::string order_id;
    std::optional<std::string> outlet_id;
    std::string order_number;
    std::string table_name;
    time::TimeZone zone;
    std::optional<std::string> generated_by;
};

KotOrder read_kot_order(const db::RareRead& rare, std::string_view business_id, std::string_view order_id,
                        const std::optional<std::string>& outlet_id, std::optional<std::string> generated_by) {
    const auto header = store::kot_header(rare.conn(), order_id);
    return KotOrder{std::string(business_id),
                    std::string(order_id),
                    outlet_id,
                    header ? header->order_number : std::string(order_id),
                    table_name_of(header),
                    zone_for(rare, business_id, outlet_id),
                    std::move(generated_by)};
}

// How the outlet writes a date and a time, as its receipts print them: kept
// in memory between changes of the outlets and the settings, and read (on a
// connection of its own, so only once the step's is given back) after one.
// The defaults when they cannot be read.
time::DateTimeFormat ticket_formats(db::DbPool& pool, const KotOrder& order) {
    std::optional<std::string_view> outlet;
    if (order.outlet_id) outlet = *order.outlet_id;
    auto formats = time::kept_outlet_date_time_format(pool, outlet, order.business_id);
    if (formats) return std::move(*formats);
    log::warn(log::target::kPrinters, "[KOT] Date and time formats of order {} unread, the defaults print: {}",
              log::untrusted(order.order_id), formats.error().text());
    return {std::string(time::kDefaultDateFormat), std::string(time::kDefaultTimeFormat)};
}

// The lines as the run prints them, each with its add-ons.
std::vector<KotLine> kot_lines(db::Connection& conn, std::vector<store::KotLineDbRow> rows, KotRun run) {
    std::vector<KotLine> lines;
    lines.reserve(rows.size());
    for (auto& row : rows) {
        KotLine line = line_from_row(std::move(row));
        if (run == KotRun::first_print) {
            line.cancelled = false;
            line.original_quantity.reset();
            if (line.batch_number < 1) line.batch_number = 1;
        }
        // The kitchen needs the add-ons on every ticket of a line.
        line.addons = store::addon_names(conn, line.id);
        lines.push_back(std::move(line));
    }
    return lines;
}

// The ticket of one batch for one printer, rendered.
drivers::Bytes render_kot(const drivers::OutletPrinter& printer, const KotOrder& order,
                          const time::DateTimeFormat& formats, const std::vector<KotLine>& lines,
                          const std::vector<std::size_t>& positions, std::int64_t batch, KotRun run,
                          std::chrono::system_clock::time_point now) {
    json items = json::array();
    for (std::size_t pos : positions) items.push_back(item_object(lines[pos], run != KotRun::first_print));
    json ticket = json::object();
    ticket["order_number"] = order.order_number;
    ticket["table_name"] = order.table_name;
    ticket["timestamp"] = time::format_local_date_time(formats, std::nullopt, order.zone, now);
    ticket["items"] = std::move(items);
    ticket["batch_number"] = batch;
    ticket["paper_size"] = printer.paper_size;
    ticket["receipt_layout"] = printer.receipt_layout.value_or("{}");
    ticket["generated_by"] = opt_or_null(order.generated_by);
    if (run == KotRun::update) ticket["is_adjustment"] = true;
    return render_kot_escpos(ticket);
}

// Hands one rendered ticket on (sends it, or keeps it) and names the lines it
// carries; answers the failure text when it did not go out.
using KotDelivery =
    std::function<std::optional<std::string>(const RenderedKot& kot, const std::vector<std::string>& line_ids)>;

// One printer's ticket of one batch: its lines, and its row as read again
// after the routing.
struct PlannedKot {
    std::int64_t batch = 0;
    std::string printer_id;
    std::vector<std::size_t> lines;
    store::DbResult<std::optional<drivers::OutletPrinter>> printer;
};

// Where every ticket goes, read before any of them is sent.
struct KotPlan {
    std::vector<PlannedKot> tickets;
    std::vector<std::string> unprinted_items;
};

std::optional<drivers::OutletPrinter> resolve_printer_on(const db::RareRead& rare, std::string_view business_id,
                                                         const KotLine& line,
                                                         const std::optional<std::string>& outlet_id);

// For each batch, in the order given, routes the batch's lines (in line
// order) to their printers, and reads each printer's row again; on the
// step's connection, so that nothing is read while a printer is spoken to.
KotPlan plan_kot_tickets(const db::RareRead& rare, std::string_view business_id, const std::vector<KotLine>& lines,
                         const std::vector<std::int64_t>& batches, const std::optional<std::string>& outlet_id,
                         KotRun run) {
    KotPlan plan;
    for (std::int64_t batch : batches) {
        PrinterLines by_printer;
        for (std::size_t pos = 0; pos < lines.size(); ++pos) {
            const KotLine& line = lines[pos];
            if (line.batch_number != batch) continue;
            auto printer = resolve_printer_on(rare, business_id, line, outlet_id);
            if (!printer) {
                if (run != KotRun::update) {
                    log::warn(log::target::kPrinters, "[KOT] batch={} item '{}' \u2192 no printer resolved", batch,
                              log::untrusted(line.item_name));
                    plan.unprinted_items.push_back(line.item_name);
                }
                continue;
            }
            if (run == KotRun::first_print) {
                log::debug(log::target::kPrinters, "[KOT] batch={} item '{}' \u2192 printer '{}' ({})", batch,
                           log::untrusted(line.item_name), log::untrusted(printer->name),
                           log::untrusted(printer->connection_type));
            }
            add_to_printer(by_printer, printer->id, pos);
        }
        for (auto& [printer_id, printer_lines] : by_printer) {
            auto row = printers::printer_by_id(rare, business_id, printer_id);
            plan.tickets.push_back(PlannedKot{batch, printer_id, std::move(printer_lines), std::move(row)});
        }
    }
    return plan;
}

// The one kitchen-ticket builder: renders each planned ticket and delivers
// it before the next is built. The summary holds the batch handled last,
// the names of the lines that found no printer, the lines that found one,
// and one error per printer that could not be read again or whose delivery
// failed.
KotPrintSummary deliver_kot_tickets(runtime::AppState& state, const KotOrder& order, const std::vector<KotLine>& lines,
                                    const std::vector<std::int64_t>& batches, KotPlan plan, KotRun run,
                                    const KotDelivery& deliver) {
    KotPrintSummary summary;
    if (!batches.empty()) summary.batch_number = batches.back();
    summary.unprinted_items = std::move(plan.unprinted_items);
    bool ticket_failed = false;
    std::optional<time::DateTimeFormat> formats;
    for (const PlannedKot& planned : plan.tickets) {
        summary.printed_count += planned.lines.size();
        const auto& printer = planned.printer;
        if (!printer || !*printer) {
            if (run == KotRun::update) {
                log::warn(log::target::kPrinters,
                          "[AdjustKOT] printer {} of order {} could not be read again; batch {} skipped",
                          log::untrusted(planned.printer_id), log::untrusted(order.order_id), planned.batch);
            } else {
                summary.errors.push_back(printer ? std::string("Printer not found in DB")
                                                 : "DB error: Fetch printer: " + printer.error().text());
                ticket_failed = true;
            }
            continue;
        }
        if (!formats) formats = ticket_formats(*state.pool, order);
        const RenderedKot kot{**printer,
                              render_kot(**printer, order, *formats, lines, planned.lines, planned.batch, run,
                                         state.clock.now()),
                              planned.batch, "KOT " + order.order_number + " #" + std::to_string(planned.batch)};
        std::vector<std::string> ids;
        ids.reserve(planned.lines.size());
        for (std::size_t pos : planned.lines) ids.push_back(lines[pos].id);
        if (auto failed = deliver(kot, ids)) {
            summary.errors.push_back(std::move(*failed));
            ticket_failed = true;
        }
    }
    summary.success = summary.unprinted_items.empty() && !ticket_failed;
    return summary;
}

std::optional<drivers::OutletPrinter> resolve_printer_on(const db::RareRead& rare, std::string_view business_id,
                                                         const KotLine& line,
                                                         const std::optional<std::string>& outlet_id) {
    std::optional<std::string_view> outlet;
    if (outlet_id) outlet = *outlet_id;
    if (line.printer_group) {
        if (auto printer_id = printers::group_printer_id(rare, business_id, *line.printer_group, outlet)) {
            auto printer = printers::active_printer(rare, business_id, *printer_id);
            if (printer && *printer) return *printer;
        }
    }
    if (outlet) {
        auto printer = printers::kot_printer(rare, business_id, outlet);
        if (!printer) {
            log::warn(log::target::kPrinters, "[KOT] DB error looking up KOT printer: {}", printer.error().text());
            return std::nullopt;
        }
        if (*printer) return *printer;
        log::warn(log::target::kPrinters, "[KOT] No KOT printer found for outlet {}. All printers for outlet: {}",
                  log::untrusted(*outlet),
                  log::untrusted(store::outlet_printer_summary(rare.conn(), business_id, *outlet)));
        return std::nullopt;
    }
    auto printer = printers::kot_printer(rare, business_id, std::nullopt);
    if (printer && *printer) return *printer;
    log::warn(log::target::kPrinters,
              "[KOT] No outlet_id on order and no active KOT printer found anywhere in outlet_printers");
    return std::nullopt;
}

}  // namespace

std::optional<drivers::OutletPrinter> resolve_kot_printer(db::DbPool& pool, std::string_view business_id,
                                                          const KotLine& line,
                                                          const std::optional<std::string>& outlet_id) {
    auto conn = pool.acquire();
    if (!conn) {
        log::warn(log::target::kPrinters, "[KOT] DB error looking up KOT printer: {}", conn.error().text());
        return std::nullopt;
    }
    return resolve_printer_on(db::RareRead::on(conn->get(), pool), business_id, line, outlet_id);
}

namespace {

// The first print of an order's unsent lines. Its outlet is the one given,
// or, with none given, the order's own, read with the business checked on
// the connection the rest is read on (a missing order: not_found); a
// failure of that check sets `unchecked`.
std::expected<KotPrintSummary, common::Error> print_unsent(runtime::AppState& state, std::string_view business_id,
                                                           std::string_view order_id,
                                                           std::optional<std::optional<std::string>> given_outlet,
                                                           const std::optional<std::string>& staff_id,
                                                           bool* unchecked = nullptr) {
    OrderLocks::Guard serial(order_locks(), std::string(order_id));

    // Everything the tickets show and where they go, read on one borrowed
    // connection (given back before any printer is spoken to).
    std::vector<KotLine> lines;
    std::vector<std::int64_t> batches;
    std::optional<KotOrder> order;
    std::optional<std::string> outlet_id;
    KotPlan plan;
    {
        auto conn = state.pool->acquire();
        const auto refuse = [&](common::Error error) -> std::expected<KotPrintSummary, common::Error> {
            if (unchecked != nullptr) *unchecked = true;
            return std::unexpected(std::move(error));
        };
        if (!conn) {
            if (!given_outlet) return refuse(common::Error::database(conn.error()));
            return std::unexpected(common::Error::internal("Fetch unsent items: " + conn.error().text()));
        }
        const db::ReadSnapshot snapshot(conn->get());
        if (given_outlet) {
            outlet_id = std::move(*given_outlet);
        } else {
            auto outlet = store::order_outlet_in_business(conn->get(), order_id, business_id);
            if (!outlet) return refuse(common::Error::database(outlet.error()));
            if (!*outlet) return refuse(common::Error::not_found("Order not found"));
            outlet_id = std::move(**outlet);
        }
        const auto rare = db::RareRead::on(conn->get(), *state.pool);
        std::optional<std::string> generated_by;
        if (staff_id) generated_by = staff::staff_name(rare, *staff_id);

        auto rows = store::unsent_lines(conn->get(), order_id);
        if (!rows) return std::unexpected(common::Error::internal("Fetch unsent items: " + rows.error().text()));
        log::debug(log::target::kPrinters, "[KOT] order={} outlet={} unsent_items={}", log::untrusted(order_id),
                   log::untrusted(outlet_debug(outlet_id)), rows->size());

        if (rows->empty()) {
            log::info(log::target::kPrinters, "[KOT] No unsent items for order {} \u2014 nothing to print",
                      log::untrusted(order_id));
            KotPrintSummary summary;
            summary.errors.push_back("No unsent items found");
            return summary;
        }

        lines = kot_lines(conn->get(), std::move(*rows), KotRun::first_print);
        const std::set<std::int64_t> distinct = [&] {
            std::set<std::int64_t> b;
            for (const KotLine& line : lines) b.insert(line.batch_number);
            return b;
        }();
        batches.assign(distinct.begin(), distinct.end());
        order = read_kot_order(rare, business_id, order_id, outlet_id, std::move(generated_by));
        plan = plan_kot_tickets(rare, business_id, lines, batches, outlet_id, KotRun::first_print);
    }

    // Only what reached the printer is marked, by the ids that were read.
    const KotDelivery send_and_mark = [&](const RenderedKot& kot,
                                          const std::vector<std::string>& ids) -> std::optional<std::string> {
        log::debug(log::target::kPrinters, "[KOT] Sending {} bytes to printer '{}' address={}", kot.bytes.size(),
                   log::untrusted(kot.printer.name), log::untrusted(kot.printer.address));
        auto sent = drivers::send_to_printer(kot.printer, kot.bytes, kot.job_title);
        if (!sent) {
            telemetry::log_event("[KOT] Send failed to '" + kot.printer.name + "' (order=" + std::string(order_id) +
                                     "): " + sent.error(),
                                 4);
            return "Print to '" + kot.printer.name + "' failed: " + sent.error();
        }
        log::debug(log::target::kPrinters, "[KOT] Sent OK to '{}'", log::untrusted(kot.printer.name));
        if (auto marked = mark_lines_sent(state, order_id, ids); !marked) {
            return "Mark kot_sent: " + marked.error().text();
        }
        return std::nullopt;
    };
    return deliver_kot_tickets(state, *order, lines, batches, std::move(plan), KotRun::first_print, send_and_mark);
}

}  // namespace

std::expected<KotPrintSummary, common::Error> print_kot_for_order(runtime::AppState& state,
                                                                  std::string_view business_id,
                                                                  std::string_view order_id,
                                                                  const std::optional<std::string>& outlet_id,
                                                                  const std::optional<std::string>& staff_id) {
    return print_unsent(state, business_id, order_id, outlet_id, staff_id);
}

std::expected<KotPrintSummary, common::Error> reprint_kot_batch(runtime::AppState& state, std::string_view business_id,
                                                                std::string_view order_id, std::int64_t batch) {
    std::vector<KotLine> lines;
    std::optional<KotOrder> order;
    KotPlan plan;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::internal("Fetch batch items: " + conn.error().text()));
        const db::ReadSnapshot snapshot(conn->get());
        const auto rare = db::RareRead::on(conn->get(), *state.pool);
        auto rows = store::batch_lines(conn->get(), order_id, {batch});
        if (!rows) return std::unexpected(common::Error::internal("Fetch batch items: " + rows.error().text()));
        if (rows->empty())
            return std::unexpected(common::Error::internal("No items found for batch " + std::to_string(batch)));

        lines = kot_lines(conn->get(), std::move(*rows), KotRun::reprint);
        const std::optional<std::string> outlet_id = store::order_outlet(conn->get(), order_id);
        order = read_kot_order(rare, business_id, order_id, outlet_id, std::nullopt);
        plan = plan_kot_tickets(rare, business_id, lines, {batch}, outlet_id, KotRun::reprint);
    }
    const KotDelivery send = [](const RenderedKot& kot, const std::vector<std::string>&) -> std::optional<std::string> {
        if (auto sent = drivers::send_to_printer(kot.printer, kot.bytes, kot.job_title); !sent) {
            return "Print to '" + kot.printer.name + "' failed: " + sent.error();
        }
        return std::nullopt;
    };
    return deliver_kot_tickets(state, *order, lines, {batch}, std::move(plan), KotRun::reprint, send);
}

std::expected<std::vector<RenderedKot>, common::Error> build_kot(runtime::AppState& state, std::string_view business_id,
                                                                 std::string_view order_id,
                                                                 const std::optional<std::string>& staff_id,
                                                                 const std::vector<std::int64_t>& batches,
                                                                 const std::optional<std::string>& outlet_id) {
    std::vector<RenderedKot> result;
    if (batches.empty()) return result;
    std::vector<KotLine> lines;
    std::optional<KotOrder> order;
    KotPlan plan;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::internal("Fetch items: " + conn.error().text()));
        const db::ReadSnapshot snapshot(conn->get());
        const auto rare = db::RareRead::on(conn->get(), *state.pool);
        std::optional<std::string> generated_by;
        if (staff_id) generated_by = staff::staff_name(rare, *staff_id);

        auto rows = store::batch_lines(conn->get(), order_id, batches);
        if (!rows) return std::unexpected(common::Error::internal("Fetch items: " + rows.error().text()));
        if (rows->empty()) return result;
        lines = kot_lines(conn->get(), std::move(*rows), KotRun::update);
        order = read_kot_order(rare, business_id, order_id, outlet_id, std::move(generated_by));
        plan = plan_kot_tickets(rare, business_id, lines, batches, outlet_id, KotRun::update);
    }
    const KotDelivery keep = [&result](const RenderedKot& kot,
                                       const std::vector<std::string>&) -> std::optional<std::string> {
        result.push_back(kot);
        return std::nullopt;
    };
    deliver_kot_tickets(state, *order, lines, batches, std::move(plan), KotRun::update, keep);
    return result;
}

std::expected<KotPrintSummary, common::Error> print_order_kot(runtime::AppState& state, const access::Claims& claims,
                                                              std::string_view order_id) {
    // The order's business is checked on the connection the ticket's rows
    // are read on: one borrow for the whole step's reads.
    bool unchecked = false;
    auto summary = print_unsent(state, claims.business_id, order_id, std::nullopt, claims.sub, &unchecked);
    if (unchecked) return summary;
    if (!summary) {
        telemetry::log_event("KOT print failed for order " + std::string(order_id) + ": " + summary.error().text, 4);
        return summary;
    }
    if (!summary->errors.empty()) {
        telemetry::log_event(
            "KOT print errors for order " + std::string(order_id) + ": " + quoted_list(summary->errors), 4);
    }
    return summary;
}

std::expected<KotPrintSummary, common::Error> reprint_order_kot(runtime::AppState& state, const access::Claims& claims,
                                                                std::string_view order_id, std::int64_t batch) {
    auto exists = store::order_exists_in_business(*state.pool, order_id, claims.business_id);
    if (!exists) return std::unexpected(common::Error::database(exists.error()));
    if (!*exists) return std::unexpected(common::Error::not_found("Order not found"));
    auto summary = reprint_kot_batch(state, claims.business_id, order_id, batch);
    const std::string what = std::string(order_id) + " batch " + std::to_string(batch);
    if (!summary) {
        telemetry::log_event("KOT reprint failed for order " + what + ": " + summary.error().text, 4);
        return summary;
    }
    if (!summary->errors.empty()) {
        telemetry::log_event("KOT reprint errors for order " + what + ": " + quoted_list(summary->errors), 4);
    }
    return summary;
}

void print_job_task(const runtime::AppStatePtr& state, const std::string& business_id, std::string order_id,
                    const std::optional<std::string>& staff_id, const std::vector<std::int64_t>& batches,
                    const std::optional<std::string>& outlet_id) {
    auto tickets = build_kot(*state, business_id, order_id, staff_id, batches, outlet_id);
    if (!tickets) {
        log::warn(log::target::kPrinters, "[AdjustKOT] Failed for order {}: {}", order_id, tickets.error().text);
        return;
    }
    for (const RenderedKot& kot : *tickets) {
        log::debug(log::target::kPrinters, "[AdjustKOT] Sending to '{}' for order {} (Batch {})",
                   log::untrusted(kot.printer.name), log::untrusted(order_id), kot.batch_number);
        if (auto sent = drivers::send_to_printer(kot.printer, kot.bytes, kot.job_title); !sent) {
            telemetry::log_event("[AdjustKOT] Print failed to '" + kot.printer.name + "' (order=" + order_id +
                                     ", batch=" + std::to_string(kot.batch_number) + "): " + sent.error(),
                                 4);
        }
    }
}

void start_update_kot_job(const runtime::AppStatePtr& state, std::string business_id, std::string order_id,
                          std::optional<std::string> staff_id, std::vector<std::int64_t> batches,
                          std::optional<std::string> outlet_id) {
    std::string name = "update tickets of order " + order_id;
    state->tasks().spawn(std::move(name), [state, business_id = std::move(business_id), order_id = std::move(order_id),
                                           staff_id = std::move(staff_id), batches = std::move(batches),
                                           outlet_id = std::move(outlet_id)](const runtime::StopSignal&) mutable {
        print_job_task(state, business_id, std::move(order_id), staff_id, batches, outlet_id);
    });
}

}  // namespace plivon::printing
