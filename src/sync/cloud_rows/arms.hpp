#pragma once
// The arms of the registry (registry.cpp): how a row of one key is converted
// and merged, for the pull (newer wins) and for the outlet snapshot (the
// snapshot's row replaces the one held here). Most keys take the generic
// arms below, made from the key's converter and its owner's merge; the few
// with rules of their own (the per-outlet overrides, the sales rows, the
// stock movements, the voucher decisions, the snapshot's outlet and
// settings) have arms of their own in arms.cpp.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/cloud_rows/registry.hpp"

namespace plivon::sync::cloud_rows::arms {

// How a pulled row must name itself before its merge.
enum class Key {
    // A string "id", checked before anything else (the catalogue's rows):
    // "the row has no string \"id\"".
    string_id_first,
    // A text "id", checked once the row's values are within bounds:
    // "the row has no text \"id\"".
    text_id,
};

// What a merge answered, as the pull takes it.
inline Applied applied(const std::expected<outbox::Merged, db::DbError>& merged) {
    if (!merged) return std::unexpected(merged.error().text());
    return *merged;
}

// The row as the pull reads it: a converter of a row both the pull and the
// snapshot write takes the target, one of a row only the pull brings none.
template <auto Convert>
auto pulled(const nlohmann::json& row) {
    if constexpr (std::is_invocable_v<decltype(Convert), const nlohmann::json&, const Target&>) {
        return Convert(row, Target::pull());
    } else {
        return Convert(row);
    }
}

// The merge in a mode, for an owner whose merge takes one; an owner that
// merges its rows one way only takes none.
template <auto Merge, class Record>
std::expected<outbox::Merged, db::DbError> merge_in(db::Connection& conn, const Record& row, outbox::MergeMode mode) {
    if constexpr (std::is_invocable_v<decltype(Merge), db::Connection&, const Record&, outbox::MergeMode>) {
        return Merge(conn, row, mode);
    } else {
        return Merge(conn, row);
    }
}

// A pulled row: refused for a missing key, a text out of bounds, or another
// business than this till's; else merged, newer wins.
template <auto Convert, auto Merge, Key key>
Applied pull_row(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    if constexpr (key == Key::string_id_first) {
        if (!text_of(row, "id")) return std::unexpected(std::string("the row has no string \"id\""));
    }
    const auto c = pulled<Convert>(row);
    if (c.problem) return std::unexpected(*c.problem);
    if constexpr (key == Key::text_id) {
        if (!c.row.id) return std::unexpected(std::string("the row has no text \"id\""));
    }
    if (auto refused = foreign_business_refusal(c.row.business_id, selected_business(conn))) {
        return std::unexpected(*refused);
    }
    return applied(merge_in<Merge>(conn, c.row, outbox::MergeMode::newer));
}

// A snapshot row: read for the run's business and outlet (never refused for
// its shape) and merged in replace mode.
template <auto Convert, auto Merge>
Applied snapshot_row(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    const auto c = Convert(row, Target::outlet_snapshot(run.business_id, run.outlet_id));
    return snapshot_outcome(merge_in<Merge>(conn, c.row, outbox::MergeMode::replace));
}

// The keys with rules of their own.
Applied pull_item_override(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_variant_override(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_addon_override(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_stock_movement(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_bill(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_order(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_order_item(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_payment(db::Connection& conn, const nlohmann::json& row, const PullContext& context);
Applied pull_voucher_decision(db::Connection& conn, const nlohmann::json& row, const PullContext& context);

Applied write_outlet(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run);
Applied write_setting(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run);
Applied write_item_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run);
Applied write_variant_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run);
Applied write_addon_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run);

}  // namespace plivon::sync::cloud_rows::arms
