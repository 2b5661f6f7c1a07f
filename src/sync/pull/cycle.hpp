#pragma once
// The pull of cloud changes: one POST "/api/v1/sync/pull-state" carrying a
// cursor per entity type, and its reply applied type after type in the fixed
// apply order, inside one write transaction together with the dead letters
// of rows that failed, the cursor moves and `last_pull_at`. A type's cursor
// moves to the reply's server time when every row of it applied (or failed
// into quarantine), and stays when the cloud could not load the type or a row
// of it failed outside quarantine. Nothing pulled goes into the outbox.
//
// Pulls never overlap (runtime::pull_lock): a second one waits, then runs
// with the cursors the first committed. No database connection is held while
// the request waits on the cloud, nor while the orders that the reply's order
// lines name, held neither here nor in the reply, are fetched: that happens
// between the reply and the transaction, which itself asks the cloud nothing.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"

namespace plivon::sync::pull {

// Whether the caller gives up (the server is stopping): checked while the
// request waits and between rows; a pull given up commits nothing.
struct PullControl {
    std::function<bool()> cancelled;
};

// Success, or the failure text: "Network failure ..." for a request that got
// no answer, "Cloud pull-state failed: <status> <body>", "Parse pull-state:
// <reason>", the no-token text, or a database error's text.
std::expected<void, std::string> pull_cycle(runtime::AppState& state, const PullControl& control = {});

// Dead letters: a row quarantined after this many failures stops holding its
// type's cursor (a row whose parent is missing never is).
inline constexpr int SYNC_QUARANTINE_ATTEMPTS = 5;

}  // namespace plivon::sync::pull
