#pragma once
// Request and reply bodies of the print and drawer routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

namespace plivon::printing {

// The body of the receipt routes; optional, and so is its one key.
struct PrintReceiptRequest {
    bool open_drawer = false;
    static constexpr std::array<std::string_view, 1> json_defaulted{"open_drawer"};
};
BOOST_DESCRIBE_STRUCT(PrintReceiptRequest, (), (open_drawer))

// The optional body of POST /drawer/open.
struct OpenDrawerRequest {
    std::optional<std::string> reason;
    std::optional<std::string> bill_id;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(OpenDrawerRequest, (), (reason, bill_id, outlet_id))

// The optional body of POST /printers/:id/open-drawer: what to try instead
// of the printer's own drawer settings.
struct TestDrawerRequest {
    std::optional<std::string> pin;
    std::optional<std::int64_t> pulse_on;
    std::optional<std::int64_t> pulse_off;
};
BOOST_DESCRIBE_STRUCT(TestDrawerRequest, (), (pin, pulse_on, pulse_off))

struct DrawerTestReply {
    std::string message;
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(DrawerTestReply, (), (message, success))

}  // namespace plivon::printing
