/*
 * Carries out the three label jobs: test label, calibration and item labels. Each one runs all its
 * checks and reads first, builds the complete program, and sends it once at the end, so a refused
 * request prints nothing. The diagnostics take geometry and resolution from the request, while
 * item labels take them from the saved preset and the printer's row. Failures travel back as an
 * Error value, and the first one ends the work.
 */
#include "areas/labels/service.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/labels/records.hpp"
#include "areas/labels/store.hpp"
#include "areas/printers/service.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "drivers/tspl.hpp"
#include "runtime/app_state.hpp"

namespace plivon::labels {

namespace {

using common::Error;

// The refusal text in print_labels spells out this number, so the two have to change together.
constexpr std::uint32_t kMaxLabelsPerJob = 500;
constexpr std::string_view kBadDpi = "Printer DPI must be 203, 300 or 600";
constexpr std::string_view kPrinterNotFound = "Printer not found";

// The lookup has three outcomes: an error is passed on, an empty result becomes "not found", and a
// printer is moved out through both the expected and the optional.
std::expected<drivers::OutletPrinter, Error> load_printer(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view printer_id) {
    auto printer = printers::printer_in_business(*state.pool, caller.business_id, printer_id);
    if (!printer) return std::unexpected(printer.error());
    if (!*printer) return std::unexpected(Error::not_found(kPrinterNotFound));
    return std::move(**printer);
}

// Gives a transport failure the service's error type, as an internal error that carries the
// transport's own message.
std::expected<void, Error> send(const drivers::OutletPrinter& printer, std::string_view program,
                                std::string_view job_title) {
    if (auto sent = drivers::send_to_printer(printer, program, job_title); !sent) {
        return std::unexpected(Error::internal(sent.error()));
    }
    return {};
}

// The checks both diagnostics make before they look the printer up, in
// order: the geometry, then the resolution.
std::expected<std::size_t, Error> check_diagnostic(const LabelDiagnosticRequest& request) {
    // A value here means failure: validate_geometry returns the text of the broken rule, and
    // nothing when the design is printable.
    if (auto broken = validate_geometry(diagnostic_config(request))) return std::unexpected(Error::invalid(*broken));
    const auto index = drivers::dpi_index(request.dpi);
    if (!index) return std::unexpected(Error::invalid(kBadDpi));
    return *index;
}

}  // namespace

// The value from check_diagnostic is the index that the program builders take, not the resolution
// itself.
std::expected<void, Error> print_test_label(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view printer_id, const LabelDiagnosticRequest& request) {
    auto index = check_diagnostic(request);
    if (!index) return std::unexpected(index.error());
    auto printer = load_printer(state, caller, printer_id);
    if (!printer) return std::unexpected(printer.error());
    // The config is built again from the same request, so what is printed has the geometry that
    // was checked.
    return send(*printer, drivers::build_test_label_program(diagnostic_config(request), *index, false), "Test label");
}

// Takes the same steps as print_test_label, in the same order; only the program and the job title
// differ.
std::expected<void, Error> calibrate_label_printer(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view printer_id, const LabelDiagnosticRequest& request) {
    auto index = check_diagnostic(request);
    if (!index) return std::unexpected(index.error());
    auto printer = load_printer(state, caller, printer_id);
    if (!printer) return std::unexpected(printer.error());
    return send(*printer, drivers::build_calibration_program(diagnostic_config(request), *index), "Label calibration");
}

std::expected<LabelPrintReply, Error> print_labels(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view printer_id, const LabelPrintRequest& request) {
    if (request.items.empty()) return std::unexpected(Error::invalid("No items to label"));

    std::uint32_t total = 0;
    for (const LabelPrintItem& item : request.items) {
        // The same rule sets `copies` when the job is filled below. The two must agree, or the
        // reported total would differ from what is printed.
        const std::uint32_t copies = std::max<std::uint32_t>(item.copies.value_or(1), 1);
        // `total` never passes the limit, so the difference cannot wrap.
        if (copies > kMaxLabelsPerJob - total) {
            // With 498 labels counted, an item with 3 copies is refused because only 2 are left.
            // Comparing before adding also stops a huge copy count from wrapping the sum to a
            // small one.
            return std::unexpected(
                Error::invalid("That is more than 500 labels in one job. Split it into smaller runs."));
        }
        total += copies;
    }

    auto printer = load_printer(state, caller, printer_id);
    if (!printer) return std::unexpected(printer.error());
    if (printer->label_language != "tspl") {
        return std::unexpected(
            Error::invalid("This printer is set to browser label printing. Switch it to TSPL in printer settings."));
    }
    // The cast would turn a negative resolution into a huge unsigned number, so it is ruled out
    // first and gets the same refusal as an unsupported one.
    const auto index = printer->dpi < 0 ? std::nullopt : drivers::dpi_index(static_cast<std::uint64_t>(printer->dpi));
    if (!index) return std::unexpected(Error::invalid(kBadDpi));

    auto stored = read_stored_presets(*state.pool, caller.business_id);
    if (!stored) return std::unexpected(Error::database(stored.error()));
    // An empty outer or inner optional gets the same answer. Both tests are needed before the
    // triple dereference below.
    if (!*stored || !**stored) {
        return std::unexpected(
            Error::not_found("No label presets are saved. Create one in the barcode label designer first."));
    }
    // Stored text that is no array is an internal error, while a readable array without this id is
    // "not found".
    auto preset = find_preset(***stored, request.preset_id);
    if (!preset) return std::unexpected(Error::internal("Saved label presets could not be read"));
    if (!*preset) return std::unexpected(Error::not_found("Label preset not found"));

    const drivers::LabelConfig config = resolve_label_config(**preset);
    // Resolving a preset does not make it printable, so this check must stay ahead of
    // build_label_program.
    if (auto broken = validate_geometry(config)) {
        return std::unexpected(Error::invalid("This label design cannot be printed: " + *broken));
    }
    // Validation has already limited the columns to 1 to 16; the lower bound here keeps the
    // divisor below from being zero.
    const std::uint32_t across = std::max<std::uint32_t>(config.columns, 1);
    const std::uint32_t rest = total % across;
    // Counted over the whole run, not per item: 10 labels at 3 across leave 1 in the last row and
    // 2 positions blank, while 9 fill their rows and leave none.
    const std::uint32_t blank = rest == 0 ? 0 : across - rest;

    std::vector<std::string> ids;
    ids.reserve(request.items.size());
    for (const LabelPrintItem& item : request.items) ids.push_back(item.item_id);
    auto rows = read_label_items(*state.pool, caller.business_id, ids);
    if (!rows) return std::unexpected(Error::database(rows.error()));

    std::vector<drivers::LabelJobItem> job;
    job.reserve(request.items.size());
    // Walking the request and not the rows keeps the labels in the order asked for, and an item
    // listed twice gets two entries. The search is linear, but each item counts as at least one
    // label, so there are at most 500 of them.
    for (const LabelPrintItem& item : request.items) {
        const auto row = std::find_if(rows->begin(), rows->end(),
                                      [&](const LabelItemRow& r) { return r.id == item.item_id; });
        // One unknown item refuses the whole job, including the items already gathered.
        if (row == rows->end()) return std::unexpected(Error::not_found("Item not found"));
        // An item without a barcode is given its own id as the code.
        job.push_back({.mrp = row->mrp,
                       .name = row->name,
                       .barcode = row->barcode.value_or(row->id),
                       .base_price = row->base_price,
                       .copies = std::max<std::uint32_t>(item.copies.value_or(1), 1),
                       .id = row->id});
    }

    if (auto sent = send(*printer, drivers::build_label_program(config, job, *index), "Labels"); !sent) {
        return std::unexpected(sent.error());
    }
    // Reached only after the send succeeded. `labels` counts the requested copies and leaves out
    // the blank positions, which are reported separately.
    return LabelPrintReply{.blank_trailing_labels = blank,
                           .labels = total,
                           .message = label_print_message(total, printer->name, across, blank),
                           .success = true};
}

}  // namespace plivon::labels
