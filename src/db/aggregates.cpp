// `sum`, `total` and `avg` with Kahan-Babuska-Neumaier compensated summation.
//
// SQLite 3.46 sums floating-point values with compensated summation; older
// libraries add them naively, so money totals differ in the last bit
// (0.1 + 10.1 + 0.2 gives 10.399999999999999 instead of 10.4). These
// replacements keep every other rule of the built-ins:
//   - NULLs are skipped; `sum` of no (non-NULL) rows is NULL, `total` is 0.0;
//   - `sum` of integers only is an integer, and an integer overflow is the
//     error "integer overflow";
//   - `total` and `avg` are always REAL;
//   - they work as window functions (xValue and xInverse).

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "db/connection.hpp"

namespace plivon::db {
namespace {

struct SumCtx {
    double r_sum;     // running floating-point sum
    double r_err;     // compensation term
    std::int64_t i_sum;  // exact integer sum while only integers were seen
    std::int64_t cnt;    // number of non-NULL values
    bool approx;      // a REAL was seen (or the integer sum overflowed)
    bool ovrfl;       // the integer sum overflowed
};

constexpr std::int64_t kTwoPow52 = 4503599627370496LL;

bool is_overflow(double x) { return std::isnan(x) || std::isinf(x); }

void kbn_step(SumCtx* p, double r) {
    const double s = p->r_sum;
    const double t = s + r;
    if (std::fabs(s) > std::fabs(r)) {
        p->r_err += (s - t) + r;
    } else {
        p->r_err += (r - t) + s;
    }
    p->r_sum = t;
}

// Integers beyond 2^52 are added in two parts so no bits are lost.
void kbn_step_int64(SumCtx* p, std::int64_t v) {
    if (v <= -kTwoPow52 || v >= kTwoPow52) {
        const std::int64_t small = v % 16384;
        const std::int64_t big = v - small;
        kbn_step(p, static_cast<double>(big));
        kbn_step(p, static_cast<double>(small));
    } else {
        kbn_step(p, static_cast<double>(v));
    }
}

void kbn_init(SumCtx* p, std::int64_t v) {
    if (v <= -kTwoPow52 || v >= kTwoPow52) {
        const std::int64_t small = v % 16384;
        p->r_sum = static_cast<double>(v - small);
        p->r_err = static_cast<double>(small);
    } else {
        p->r_sum = static_cast<double>(v);
        p->r_err = 0.0;
    }
}

void sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* p = static_cast<SumCtx*>(sqlite3_aggregate_context(ctx, sizeof(SumCtx)));
    const int type = sqlite3_value_numeric_type(argv[0]);
    if (p == nullptr || type == SQLITE_NULL) return;
    p->cnt++;
    if (!p->approx) {
        if (type != SQLITE_INTEGER) {
            kbn_init(p, p->i_sum);
            p->approx = true;
            kbn_step(p, sqlite3_value_double(argv[0]));
        } else {
            const std::int64_t v = sqlite3_value_int64(argv[0]);
            std::int64_t x = 0;
            if (!__builtin_add_overflow(p->i_sum, v, &x)) {
                p->i_sum = x;
            } else {
                p->ovrfl = true;
                kbn_init(p, p->i_sum);
                p->approx = true;
                kbn_step_int64(p, v);
            }
        }
    } else if (type == SQLITE_INTEGER) {
        kbn_step_int64(p, sqlite3_value_int64(argv[0]));
    } else {
        p->ovrfl = false;
        kbn_step(p, sqlite3_value_double(argv[0]));
    }
}

void sum_inverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* p = static_cast<SumCtx*>(sqlite3_aggregate_context(ctx, sizeof(SumCtx)));
    const int type = sqlite3_value_numeric_type(argv[0]);
    if (p == nullptr || type == SQLITE_NULL) return;
    p->cnt--;
    if (!p->approx) {
        std::int64_t x = 0;
        if (__builtin_sub_overflow(p->i_sum, sqlite3_value_int64(argv[0]), &x)) {
            p->ovrfl = true;
            p->approx = true;
        } else {
            p->i_sum = x;
        }
    } else if (type == SQLITE_INTEGER) {
        const std::int64_t v = sqlite3_value_int64(argv[0]);
        if (v != std::numeric_limits<std::int64_t>::min()) {
            kbn_step_int64(p, -v);
        } else {
            kbn_step_int64(p, std::numeric_limits<std::int64_t>::max());
            kbn_step_int64(p, 1);
        }
    } else {
        kbn_step(p, -sqlite3_value_double(argv[0]));
    }
}

void sum_final(sqlite3_context* ctx) {
    auto* p = static_cast<SumCtx*>(sqlite3_aggregate_context(ctx, 0));
    if (p == nullptr || p->cnt <= 0) {
        sqlite3_result_null(ctx);
        return;
    }
    if (p->approx) {
        if (p->ovrfl) {
            sqlite3_result_error(ctx, "integer overflow", -1);
        } else if (!is_overflow(p->r_err)) {
            sqlite3_result_double(ctx, p->r_sum + p->r_err);
        } else {
            sqlite3_result_double(ctx, p->r_sum);
        }
    } else {
        sqlite3_result_int64(ctx, p->i_sum);
    }
}

void total_final(sqlite3_context* ctx) {
    auto* p = static_cast<SumCtx*>(sqlite3_aggregate_context(ctx, 0));
    double r = 0.0;
    if (p != nullptr) {
        if (p->approx) {
            r = p->r_sum;
            if (!is_overflow(p->r_err)) r += p->r_err;
        } else {
            r = static_cast<double>(p->i_sum);
        }
    }
    sqlite3_result_double(ctx, r);
}

void avg_final(sqlite3_context* ctx) {
    auto* p = static_cast<SumCtx*>(sqlite3_aggregate_context(ctx, 0));
    if (p == nullptr || p->cnt <= 0) {
        sqlite3_result_null(ctx);
        return;
    }
    double r = 0.0;
    if (p->approx) {
        r = p->r_sum;
        if (!is_overflow(p->r_err)) r += p->r_err;
    } else {
        r = static_cast<double>(p->i_sum);
    }
    sqlite3_result_double(ctx, r / static_cast<double>(p->cnt));
}

}  // namespace

int register_compensated_sum(sqlite3* db) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_window_function(db, "sum", 1, kFlags, nullptr, sum_step, sum_final, sum_final, sum_inverse,
                                            nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_window_function(db, "total", 1, kFlags, nullptr, sum_step, total_final, total_final,
                                        sum_inverse, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_window_function(db, "avg", 1, kFlags, nullptr, sum_step, avg_final, avg_final, sum_inverse,
                                          nullptr);
}

}  // namespace plivon::db
