#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "areas/printing/receipt_layout.hpp"
#include "areas/printing/ticket_render.hpp"
#include "drivers/escpos.hpp"

namespace plivon::printing {

namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text_member(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> number_member(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// A non-negative whole JSON number; 2.0 and negatives count as missing.
std::optional<std::uint64_t> batch_member(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The item rows' columns, and how their text is sent.
struct Widths {
    std::size_t qty, item, price;
    drivers::Charset cs;
};

Widths widths_for(std::size_t columns, drivers::Charset cs) {
    if (columns == 32) return {4, 20, 8, cs};
    return {6, 33, 9, cs};
}

void banner(drivers::Bytes& out, std::size_t columns, const std::string& text, drivers::Charset cs) {
    out += drivers::rule_line(columns, '=');
    out += drivers::esc_char_size(0x10);
    out += drivers::esc_bold(true);
    out += drivers::center_line(text, cs);
    out += drivers::esc_bold(false);
    out += drivers::esc_char_size(0x00);
    out += drivers::rule_line(columns, '=');
}

void item_lines(drivers::Bytes& out, const json& item, const Widths& w) {
    const drivers::Charset cs = w.cs;
    const double qty = number_member(item, "qty").value_or(1.0);
    const std::string name = text_member(item, "name").value_or("");
    const auto variant = text_member(item, "variant");
    const auto notes = text_member(item, "notes");
    const json* cancelled_v = member(item, "cancelled");
    const bool cancelled = cancelled_v != nullptr && cancelled_v->is_boolean() && cancelled_v->get<bool>();
    const auto original_qty = number_member(item, "original_qty");
    const auto unit_price = number_member(item, "unit_price");

    std::string label = name;
    if (variant && !variant->empty()) label += " (" + *variant + ")";

    const std::string price_text = unit_price ? drivers::right_align(drivers::format_fixed(*unit_price, 2), w.price, cs)
                                              : std::string(w.price, ' ');

    // The item text fills its column on as many lines as it needs, broken
    // between words: the quantity and the price stand beside its first line
    // and the lines after it start under its first letter. A quantity is
    // never cut: one too wide for its column (1000 at 58 mm, or a change
    // such as 12->2) takes what it needs and a space, and the item text's
    // first line is as much shorter, so the price keeps its place (a first
    // word too long for what is left starts on the next line).
    const bool changed = !cancelled && original_qty && *original_qty > qty + 0.001;
    const std::string qty_text = changed
                                     ? drivers::format_quantity(*original_qty) + "->" + drivers::format_quantity(qty)
                                     : drivers::format_quantity(qty);
    const std::size_t qty_width = std::max(w.qty, drivers::char_count(qty_text, cs) + 1);
    const std::size_t first_width = w.qty + w.item > qty_width ? w.qty + w.item - qty_width : 0;
    std::vector<std::string> parts = drivers::wrap_words(changed ? label + " [CHG]" : label, first_width, w.item, cs);
    if (parts.empty()) parts.emplace_back();
    std::vector<std::string> rows;
    rows.reserve(parts.size());
    rows.push_back(drivers::pad_column(qty_text, qty_width, cs) + drivers::pad_column(parts.front(), first_width, cs) +
                   price_text);
    for (std::size_t k = 1; k < parts.size(); ++k) rows.push_back(std::string(w.qty, ' ') + parts[k]);

    if (cancelled) {
        // Each row printed, then struck through with dashes over it.
        for (const std::string& row : rows) {
            out += drivers::text_bytes(row, cs);
            out.push_back('\r');
            out.append(drivers::char_count(row, cs), '-');
            out.push_back('\n');
        }
        return;
    }
    for (const std::string& row : rows) {
        out += drivers::text_bytes(row, cs);
        out += drivers::esc_line_feed();
    }

    const json* addons = member(item, "addons");
    if (addons != nullptr && addons->is_array()) {
        for (const json& addon : *addons) {
            std::optional<std::string> addon_name;
            if (addon.is_string()) {
                addon_name = addon.get<std::string>();
            } else if (addon.is_object()) {
                // `name` wins when present, even when it is not a text.
                auto it = addon.find("name");
                if (it == addon.end()) it = addon.find("addon_name");
                if (it != addon.end() && it->is_string()) addon_name = it->get<std::string>();
            }
            if (!addon_name) continue;
            out += drivers::text_bytes(std::string(w.qty, ' ') + "+ " + *addon_name, cs);
            out += drivers::esc_line_feed();
        }
    }

    if (notes && !notes->empty()) {
        out += drivers::esc_bold(true);
        out += drivers::text_bytes("  > " + *notes, cs);
        out += drivers::esc_line_feed();
        out += drivers::esc_bold(false);
    }
}

}  // namespace

drivers::Bytes render_kot_escpos(const json& ticket) {
    drivers::Bytes out;
    out.reserve(1024);

    const std::size_t columns = drivers::paper_columns(text_member(ticket, "paper_size").value_or("80mm"));
    const ReceiptLayout layout = layout_or_default(text_member(ticket, "receipt_layout").value_or("{}"));
    const drivers::Charset cs = layout_charset(layout);
    const Widths w = widths_for(columns, cs);
    const std::uint64_t batch = batch_member(ticket, "batch_number").value_or(1);
    const json* adjustment_v = member(ticket, "is_adjustment");
    const bool is_adjustment = adjustment_v != nullptr && adjustment_v->is_boolean() && adjustment_v->get<bool>();

    out += drivers::esc_init();
    out += drivers::rule_line(columns, '=');
    out += drivers::esc_char_size(0x10);
    out += drivers::esc_bold(true);
    out += drivers::center_line("KOT #" + std::to_string(batch), cs);
    out += drivers::esc_bold(false);
    out += drivers::esc_char_size(0x00);

    out += drivers::esc_bold(true);
    if (layout.show_table) out += drivers::center_line("Table: " + text_member(ticket, "table_name").value_or("-"), cs);
    out += drivers::center_line("Order: " + text_member(ticket, "order_number").value_or("-"), cs);
    out += drivers::esc_bold(false);
    out += drivers::rule_line(columns, '=');

    if (auto timestamp = text_member(ticket, "timestamp"))
        out += drivers::text_line(drivers::first_chars(*timestamp, 19), cs);
    if (auto by = text_member(ticket, "generated_by"); by && !by->empty()) out += drivers::text_line("By: " + *by, cs);

    if (is_adjustment) {
        banner(out, columns, "ORDER UPDATE - R" + std::to_string(batch), cs);
    } else if (batch >= 2) {
        banner(out, columns, "ROUND " + std::to_string(batch), cs);
    } else {
        out += drivers::rule_line(columns, '-');
    }

    out += drivers::esc_bold(true);
    out += drivers::text_bytes(drivers::pad_column("QTY", w.qty, cs) + drivers::pad_column("ITEM", w.item, cs) +
                                   drivers::right_align("PRICE", w.price, cs),
                               cs);
    out += drivers::esc_line_feed();
    out += drivers::esc_bold(false);
    out += drivers::rule_line(columns, '-');

    if (const json* items = member(ticket, "items"); items != nullptr && items->is_array()) {
        for (const json& item : *items) item_lines(out, item, w);
    }

    out += drivers::rule_line(columns, '-');
    out += drivers::escpos_feed_lines(4);
    out += drivers::esc_cut();
    return out;
}

}  // namespace plivon::printing
