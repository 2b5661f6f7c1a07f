#pragma once
// ESC/POS commands spelled out as bytes, for the expectations of
// the printer and ticket tests (never produced by the code under test).

#include <string>

namespace plivon::test::escpos {

inline const std::string LEFT("\x1B\x61\x00", 3);
inline const std::string CENTER("\x1B\x61\x01", 3);
inline const std::string INIT("\x1B\x40", 2);
inline const std::string BOLD_ON("\x1B\x45\x01", 3);
inline const std::string BOLD_OFF("\x1B\x45\x00", 3);
inline const std::string DOUBLE_H("\x1B\x21\x10", 3);
inline const std::string NORMAL("\x1B\x21\x00", 3);
inline const std::string FEED4("\x1B\x64\x04", 3);
inline const std::string CUT("\x1D\x56\x01", 3);

}  // namespace plivon::test::escpos
