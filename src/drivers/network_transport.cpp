#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "drivers/transport.hpp"

namespace plivon::drivers {

namespace asio = boost::asio;
using asio::ip::tcp;

PrinterAddress split_printer_address(std::string_view address) {
    PrinterAddress out;
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(address);
        return out;
    }
    out.host = std::string(address.substr(0, colon));
    std::string_view port = address.substr(colon + 1);
    port = port.substr(0, port.find(':'));
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) return out;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return out;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return out;
    }
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

bool is_printer_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    const bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (numeric) {
        boost::system::error_code ec;
        asio::ip::make_address_v4(std::string(host), ec);
        return !ec;
    }
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_';
            if (!ok) return false;
        }
        start = dot + 1;
    }
    return true;
}

bool is_printer_network_address(std::string_view address) {
    const auto colon = address.find(':');
    if (!is_printer_host(address.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

SendResult send_to_network_printer(std::string_view address, std::string_view bytes, const NetworkLimits& limits) {
    const PrinterAddress target = split_printer_address(address);
    // Only a host name or an address is looked up or connected to: text that
    // is neither never reaches the resolver.
    if (!is_printer_host(target.host)) return std::unexpected("Invalid printer address: " + std::string(address));
    const std::string where = target.host + ":" + std::to_string(target.port);
    log::debug(log::target::kPrinters, "Sending to network printer {}", log::untrusted(where));

    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    asio::steady_timer timer(io);
    bool timed_out = false;
    std::optional<boost::system::error_code> outcome;

    // Connect: resolution and every address tried, within one limit.
    timer.expires_after(limits.connect);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec || outcome) return;
        timed_out = true;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    const auto connected = [&](const boost::system::error_code& cec) {
        if (timed_out) return;
        outcome = cec;
        timer.cancel();
    };
    // A printer is most often given by its address: that is connected to
    // at once, without the resolver and the thread it starts for a look-up.
    boost::system::error_code not_literal;
    const asio::ip::address literal = asio::ip::make_address(target.host, not_literal);
    if (!not_literal) {
        socket.async_connect(tcp::endpoint(literal, target.port), connected);
    } else {
        resolver.async_resolve(target.host, std::to_string(target.port),
                               [&](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                                   if (timed_out) return;
                                   if (ec) {
                                       outcome = ec;
                                       timer.cancel();
                                       return;
                                   }
                                   asio::async_connect(socket, results,
                                                       [&](const boost::system::error_code& cec, const tcp::endpoint&) {
                                                           connected(cec);
                                                       });
                               });
    }
    io.run();
    if (timed_out) return std::unexpected("Connection timeout to " + where);
    if (outcome && *outcome) return std::unexpected("Connection failed: " + outcome->message());

    // Write the whole buffer within the second limit.
    io.restart();
    outcome.reset();
    timed_out = false;
    timer.expires_after(limits.write);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec || outcome) return;
        timed_out = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& ec, std::size_t) {
                          if (timed_out) return;
                          outcome = ec;
                          timer.cancel();
                      });
    io.run();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (timed_out) {
        return std::unexpected("Write timeout to " + where +
                               " \u2014 the printer accepted the connection but stopped reading");
    }
    if (outcome && *outcome) return std::unexpected("Write failed: " + outcome->message());
    return {};
}

std::string spooler_error_text(std::uint32_t code) {
    switch (code) {
        case 5: return "Access Denied (error 5). Please run the app as Administrator or check printer permissions.";
        case 1801: return "Invalid Printer Name (error 1801). The printer name is not recognized by Windows.";
        case 1905:
            return "Printer Deleted or Offline (error 1905). The selected printer has been deleted, disconnected, "
                   "or is offline in Windows. Please check your physical connections and Windows printer settings.";
        default: return "Windows system error " + std::to_string(code);
    }
}

}  // namespace plivon::drivers
