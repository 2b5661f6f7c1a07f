// Rendering a 30-line KOT (short names, long names, Devanagari names on a
// printer in its code table) and a 30-line receipt.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "areas/printing/ticket_render.hpp"

namespace {

using nlohmann::json;

// Varies the lines by index so the optional parts are mixed: quantities cycle through 1, 2 and 3,
// odd items have a variant, and every fifth item (0, 5, up to 25) has a note.
json kot_ticket() {
    json items = json::array();
    for (int i = 0; i < 30; ++i) {
        items.push_back({{"qty", 1 + i % 3},
                         {"name", "Item number " + std::to_string(i)},
                         {"variant", i % 2 ? "Full" : ""},
                         {"addons", json::array({"Extra Cheese"})},
                         {"notes", i % 5 == 0 ? "less spicy" : ""},
                         {"unit_price", 120.5 + i}});
    }
    return {{"paper_size", "80mm"},
            {"batch_number", 2},
            {"table_name", "Table 7"},
            {"order_number", "A-12"},
            {"timestamp", "2025-03-15T14:05:00.000+05:30"},
            {"generated_by", "Asha"},
            {"items", items},
            {"receipt_layout", "{}"}};
}

// The same ticket with names longer than the item column (each breaks over
// two or three lines) or in Devanagari for a printer in its code table
// (each spelled in ASCII letters).
json kot_ticket_with_names(const std::string& name, const std::string& layout) {
    // Starts from the plain ticket and puts `name` in front of each item name, so "Item number 7"
    // keeps its number at the end and the other fields stay equal between the benchmarks.
    json ticket = kot_ticket();
    for (json& item : ticket["items"]) item["name"] = name + " " + item["name"].get<std::string>();
    ticket["receipt_layout"] = layout;
    return ticket;
}

// The amounts are worked out by hand: ten items each of quantity 1, 2 and 3 at 100 give 10 * (1 +
// 2 + 3) * 100 = 6000, the subtotal below. Changing the item loop means changing that too.
json receipt_ticket() {
    json items = json::array();
    for (int i = 0; i < 30; ++i) {
        items.push_back({{"qty", 1 + i % 3},
                         {"name", "Item number " + std::to_string(i)},
                         {"unit_price", 100},
                         {"item_total", 100 * (1 + i % 3)},
                         {"tax_rate", 5},
                         {"mrp", 0}});
    }
    return {{"paper_size", "80mm"},
            {"business_name", "Spice Route"},
            {"gstin", "29ABCDE1234F1Z5"},
            {"bill_number", "INV-0042"},
            {"timestamp", "15/03/2025 14:05"},
            {"items", items},
            {"tax_breakdown", {{"5", 300}, {"12", 24}}},
            {"subtotal", 6000},
            {"total_amount", 6300},
            {"receipt_layout", R"({"show_barcode": true, "show_qrcode": true})"}};
}

void BM_RenderKot30(benchmark::State& state) {
    // Built once outside the loop, so the time measured is rendering and not building the JSON.
    const json ticket = kot_ticket();
    // DoNotOptimize keeps the compiler from dropping a render whose result is otherwise unused.
    for (auto _ : state) benchmark::DoNotOptimize(plivon::printing::render_kot_escpos(ticket));
}
BENCHMARK(BM_RenderKot30)->Unit(benchmark::kMicrosecond);

void BM_RenderKot30LongNames(benchmark::State& state) {
    const json ticket = kot_ticket_with_names("Butter Garlic Naan with Extra Cheese and Chilli", "{}");
    for (auto _ : state) benchmark::DoNotOptimize(plivon::printing::render_kot_escpos(ticket));
}
BENCHMARK(BM_RenderKot30LongNames)->Unit(benchmark::kMicrosecond);

void BM_RenderKot30Devanagari(benchmark::State& state) {
    // "shahi paneer aur batar nan ke sath"
    const json ticket = kot_ticket_with_names(
        "\u0936\u093E\u0939\u0940 \u092A\u0928\u0940\u0930 \u0914\u0930 \u092C\u091F\u0930 "
        "\u0928\u093E\u0928 \u0915\u0947 \u0938\u093E\u0925",
        "{}");
    for (auto _ : state) benchmark::DoNotOptimize(plivon::printing::render_kot_escpos(ticket));
}
BENCHMARK(BM_RenderKot30Devanagari)->Unit(benchmark::kMicrosecond);

void BM_RenderReceipt30(benchmark::State& state) {
    // The layout is passed as JSON text, with the barcode and QR code switched on.
    const json ticket = receipt_ticket();
    for (auto _ : state) benchmark::DoNotOptimize(plivon::printing::render_receipt_escpos(ticket));
}
BENCHMARK(BM_RenderReceipt30)->Unit(benchmark::kMicrosecond);

}  // namespace

// Declared outside the unnamed namespace, since inside it the name would have internal linkage and
// would not refer to the definition in the other source.
int run_print_kot_latency();

// "--latency" runs the end-to-end measure instead of the render benchmarks.
int main(int argc, char** argv) {
    // Looked for at any position and before benchmark::Initialize, so a latency run never reaches
    // the library, and its result becomes the exit status.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--latency") return run_print_kot_latency();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
