#pragma once
// The one road from the server to a printer: a finished byte stream goes to
// one configured printer, over raw TCP ("network"), as a RAW spooler job
// ("usb") or as Bluetooth LE writes ("bluetooth"). The bytes are never
// looked at. Every failure comes back as one line of text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "drivers/printer.hpp"

namespace plivon::drivers {

using SendResult = std::expected<void, std::string>;

struct PrinterAddress {
    std::string host;
    std::uint16_t port = 9100;
};

// "host" or "host:port[:ignored...]"; an unreadable port gives 9100.
PrinterAddress split_printer_address(std::string_view address);

// A host a printer can be reached at: an IPv4 address in dotted form, or a
// DNS name (letters, digits, '-' and '_' in dot-separated labels of 1 to 63
// characters, none starting or ending with '-'; at most 253 in all).
bool is_printer_host(std::string_view host);
// What a network printer's address may be set to: such a host, alone or
// followed by ":" and a port from 1 to 65535.
bool is_printer_network_address(std::string_view address);

struct NetworkLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds write{15000};
};

// A host that is not one (is_printer_host) fails with "Invalid printer
// address: ..." before any connection is tried.
SendResult send_to_network_printer(std::string_view address, std::string_view bytes, const NetworkLimits& limits = {});

// The words for a spooler error number.
std::string spooler_error_text(std::uint32_t code);

// Hands the bytes to the transport of the printer's `connection_type`
// ("network", "usb", "bluetooth", compared exactly). A spooler job is named
// by `job_title` ("KOT 42 #1", "Receipt INV-7", "Labels", "Test print"), so
// the spooler's job list tells the jobs apart.
SendResult send_to_printer(const OutletPrinter& printer, std::string_view bytes, std::string_view job_title);

}  // namespace plivon::drivers
