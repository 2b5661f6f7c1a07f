#pragma once
// A row of SQLite's "EXPLAIN QUERY PLAN", read by column name.

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

namespace plivon::test {

struct PlanRow {
    std::int64_t id = 0;
    std::int64_t parent = 0;
    std::int64_t notused = 0;
    std::string detail;  // "SEARCH orders USING INDEX ..."
};
BOOST_DESCRIBE_STRUCT(PlanRow, (), (id, parent, notused, detail))

}  // namespace plivon::test
