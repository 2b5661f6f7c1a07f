#pragma once
// Request bodies of the printing routes.

#include <array>
#include <string_view>

#include <boost/describe.hpp>

namespace plivon::printing {

// The optional body of a receipt print: whether to open the cash drawer
// too (absent: no).
struct PrintReceiptRequest {
    bool open_drawer = false;
    static constexpr std::array<std::string_view, 1> json_defaulted{"open_drawer"};
};
BOOST_DESCRIBE_STRUCT(PrintReceiptRequest, (), (open_drawer))

}  // namespace plivon::printing
