// An image module that is not this program's, built in several kinds for
// the module loader's tests: FOREIGN_ABI gives the interface number its
// table begins with (1 is the table of C++ types a 0.1.0 module returned),
// FOREIGN_SIZE the table size it claims; without FOREIGN_ABI it has no
// entry point at all. Nothing of it may be called past the table's head.

#ifdef FOREIGN_ABI
#include <cstdint>

namespace {

struct ForeignTable {
    std::uint32_t abi;
    std::uint32_t size;
    void* calls[8];
};

}  // namespace

#ifndef FOREIGN_SIZE
#define FOREIGN_SIZE sizeof(ForeignTable)
#endif

extern "C" __attribute__((visibility("default"))) const ForeignTable* plivon_image_module() {
    static const ForeignTable table{FOREIGN_ABI, FOREIGN_SIZE, {}};
    return &table;
}
#else
extern "C" __attribute__((visibility("default"))) int plivon_not_an_image_module() { return 0; }
#endif
