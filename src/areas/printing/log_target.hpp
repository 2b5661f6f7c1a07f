#pragma once
#include <string_view>

namespace plivon::printing {
inline constexpr std::string_view kLogTarget = "plivon_server_lib::printers";
}
