#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"

namespace plivon::drivers {

std::string spooler_error_words(const SpoolerError& error) {
    if (const auto* code = std::get_if<std::uint32_t>(&error.reason)) return spooler_error_text(*code);
    return std::get<std::string>(error.reason);
}

namespace {

// A job title as the spooler shows it: printable ASCII (names from data may
// hold anything), at most 127 characters, never empty.
std::string printable_job_title(std::string_view title) {
    std::string out;
    for (const char ch : title) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E && out.size() < 127) out.push_back(ch);
    }
    return out.empty() ? std::string("Print job") : out;
}

}  // namespace

SendResult write_spooler_bytes(SpoolerJob& job, std::string_view bytes) {
    std::size_t sent = 0;
    const std::size_t length = bytes.size();
    while (sent < length) {
        const std::size_t chunk = std::min<std::size_t>(length - sent, std::numeric_limits<std::uint32_t>::max());
        std::uint32_t written = 0;
        if (auto error = job.write(bytes.substr(sent, chunk), written)) {
            return std::unexpected("WritePrinter failed: " + spooler_error_words(*error));
        }
        if (written == 0) {
            return std::unexpected("bulk write stalled after " + std::to_string(sent) + " of " +
                                   std::to_string(length) + " bytes \u2014 the printer stopped accepting data");
        }
        sent += written;
    }
    return {};
}

SendResult send_to_spooler_printer(Spooler& spooler, std::string_view address, std::string_view bytes,
                                   std::string_view job_title) {
    if (base::trim_white_space(address).empty()) {
        return std::unexpected("Printer address (spooler name) is empty");
    }
    auto opened = spooler.open_printer(std::string(address));
    if (!opened) return std::unexpected("OpenPrinter failed: " + spooler_error_words(opened.error()));
    SpoolerJob& job = **opened;
    if (auto error = job.start_doc(printable_job_title(job_title), "RAW")) {
        const std::string words = spooler_error_words(*error);
        job.close();
        return std::unexpected("StartDocPrinter failed: " + words);
    }
    if (auto error = job.start_page()) {
        const std::string words = spooler_error_words(*error);
        job.end_doc();
        job.close();
        return std::unexpected("StartPagePrinter failed: " + words);
    }
    SendResult result = write_spooler_bytes(job, bytes);
    job.end_page();
    job.end_doc();
    job.close();
    return result;
}

}  // namespace plivon::drivers
