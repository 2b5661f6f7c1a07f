#pragma once
// The print spooler as the transport drives it: open the queue, start a RAW
// document and a page, write, then end the page and the document and close,
// in that order. On Linux the spooler is CUPS; tests also use a recording
// fake to fail each step in turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/transport.hpp"

namespace plivon::drivers {

// Why a spooler call failed: a system error number (the Windows numbering,
// which has fixed texts) or the spooler's own words.
struct SpoolerError {
    std::variant<std::uint32_t, std::string> reason;
};
std::string spooler_error_words(const SpoolerError& error);

class SpoolerJob {
public:
    virtual ~SpoolerJob() = default;
    // Each returns the error of the failing call; the transport reads it at
    // once, before any clean-up call.
    virtual std::optional<SpoolerError> start_doc(std::string_view doc_name, std::string_view data_type) = 0;
    virtual std::optional<SpoolerError> start_page() = 0;
    // Writes at most `data.size()` bytes; `written` is how many were taken.
    virtual std::optional<SpoolerError> write(std::string_view data, std::uint32_t& written) = 0;
    virtual void end_page() = 0;
    virtual void end_doc() = 0;
    virtual void close() = 0;
};

class Spooler {
public:
    virtual ~Spooler() = default;
    // Opens the named queue (the name as stored, not trimmed).
    virtual std::expected<std::unique_ptr<SpoolerJob>, SpoolerError> open_printer(const std::string& name) = 0;
    // The names of the installed queues, in the spooler's order.
    virtual std::expected<std::vector<std::string>, std::string> queue_names() = 0;
};

// The RAW job of the "usb" connection type, named `job_title`.
SendResult send_to_spooler_printer(Spooler& spooler, std::string_view address, std::string_view bytes,
                                   std::string_view job_title);
// The write loop on an open page.
SendResult write_spooler_bytes(SpoolerJob& job, std::string_view bytes);

// The CUPS spooler. `server` is "host:port" of the CUPS scheduler; empty
// means the system's default scheduler.
std::shared_ptr<Spooler> make_cups_spooler(std::string server);

}  // namespace plivon::drivers
