#pragma once
// How a row that the cloud sends is merged into the table that holds it, and
// what the merge did. Each owner of a synced table has one merge of its
// cloud record, `merge_cloud_x(conn, const CloudX&, MergeMode)`, which the
// outlet snapshot and the pull both call; the table's rules (its business
// guard, what a newer row may change, what a replace keeps) live there once.
// A merge works on the caller's transaction and records nothing in the
// outbox: a row from the cloud is never pushed back.

#include <string>
#include <string_view>
#include <utility>

namespace plivon::outbox {

enum class MergeMode {
    // The outlet snapshot: the cloud's row takes the place of the one held
    // here, whatever either's time says.
    replace,
    // The pull: the cloud's row changes the one held here only when it is
    // newer.
    newer,
};

// What one merge did. A replace tells inserted from updated by the guard it
// reads first; one that reads nothing of the row it replaces (a per-outlet
// override, a setting under a new id) answers inserted.
struct Merged {
    enum class Change {
        inserted,  // the row was not held here
        updated,   // the row held here took the cloud's values
        skipped,   // the row held here stays: it is as new or newer, or a rule of its table keeps it
        foreign,   // refused: the row, or the parent it names, is held here by another business
    };
    Change change = Change::skipped;
    // Of a refused row: the table and id of the other business's row.
    std::string_view held_table = {};
    std::string held_id = {};

    static Merged of(Change change) { return Merged{change, {}, {}}; }
    static Merged refused(std::string_view table, std::string id) {
        return Merged{Change::foreign, table, std::move(id)};
    }
};

}  // namespace plivon::outbox
