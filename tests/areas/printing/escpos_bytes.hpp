#pragma once
// ESC/POS alignment commands spelled out as bytes, for the expectations of
// the printing tests (never produced by the code under test).

#include <string>

namespace plivon::printing {

inline const std::string LEFT("\x1B\x61\x00", 3);
inline const std::string CENTER("\x1B\x61\x01", 3);

}  // namespace plivon::printing
