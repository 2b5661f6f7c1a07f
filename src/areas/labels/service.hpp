#pragma once
// Label printing on TSPL label printers: the label designs stored as
// presets, the geometry a printer can print, the test label and the gap
// calibration that fit a printer to its stock, and the print of item labels.
//
// Nothing here writes a row: every request reads the printer, the presets
// and the items afresh, builds the whole program in memory and hands it to
// the printer's transport as one job.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/labels/records.hpp"
#include "drivers/tspl.hpp"
#include "runtime/app_state.hpp"

namespace plivon::labels {

// --- presets and geometry -------------------------------------------------------

// A stored line name, compared exactly; any other name is `unknown`.
drivers::LabelLineKind parse_line_kind(std::string_view name);

// The design of a preset with every missing value filled in.
drivers::LabelConfig resolve_label_config(const PresetJson& preset);

// None when the design is printable; else the text of the first rule it
// breaks (size, labels across, gaps, then the jewelry flaps and tail).
std::optional<std::string> validate_geometry(const drivers::LabelConfig& config);

// The stored presets are not a JSON array.
struct UnreadablePresets {};

// The first preset of the stored array that reads as a preset and has this
// id (byte for byte); elements that do not read are passed over.
std::expected<std::optional<PresetJson>, UnreadablePresets> find_preset(std::string_view stored,
                                                                        std::string_view preset_id);

// The design the test label and the calibration print: the request's
// geometry on a roll, with no lines.
drivers::LabelConfig diagnostic_config(const LabelDiagnosticRequest& request);

// "Sent {n} label(s) to {printer}. Check the printer." and, when the last row
// is not full, what the blank positions mean.
std::string label_print_message(std::uint32_t labels, std::string_view printer_name, std::uint32_t across,
                                std::uint32_t blank);

// --- the routes' work ----------------------------------------------------------------

inline constexpr std::string_view kTestLabelSent =
    "Test label sent. Compare the printed outline against the stock with a ruler.";
inline constexpr std::string_view kCalibrationSent =
    "Calibration sent. The printer feeds several blank labels while it measures the gap \u2014 that is expected. "
    "It then prints one outlined label: if that outline sits square inside a single label, the gap is right.";

// One outlined test label for the request's stock, at the request's
// resolution (the printer's own settings are not used).
std::expected<void, common::Error> print_test_label(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view printer_id, const LabelDiagnosticRequest& request);
// GAPDETECT, then the test label without a GAP line of its own.
std::expected<void, common::Error> calibrate_label_printer(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view printer_id,
                                                           const LabelDiagnosticRequest& request);

// Item labels on a TSPL printer with a saved preset.
std::expected<LabelPrintReply, common::Error> print_labels(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view printer_id,
                                                           const LabelPrintRequest& request);

}  // namespace plivon::labels
