// pull_bills_from_cloud_ipc: the bills of a range of business dates, pulled
// from the cloud for the desktop window.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "sync/pull/bill_pull.hpp"
#include "sync/pull/bill_pull_route.hpp"

namespace plivon::commands {
namespace {

constexpr std::string_view kBillPullCommandTarget = log::target::kCommandsServer;
constexpr std::string_view kBillPullName = "pull_bills_from_cloud_ipc";

// Packs the command's arguments for the sync layer and waits for its answer. A failed pull becomes
// a text failure with the sync layer's own words.
BodyResult pull_bills_from_cloud_ipc(Context& c) {
    // The cancel check holds its own copy of the stop token, so it does not refer back to the
    // context. A stop request makes it answer true from then on.
    sync::pull::BillPullArgs args{.start_date = c.args.text("fromDate"),
                                  .end_date = c.args.text("toDate"),
                                  .outlet_id = c.args.text("outletId"),
                                  .business_id = c.args.text("businessId"),
                                  .operator_token = c.args.optional_text("operatorToken"),
                                  .cancelled = [stop = c.stop] { return stop.stop_requested(); }};
    // The dates are the caller's text and go into the line through log::untrusted; the operator
    // token is not logged.
    log::info(kBillPullCommandTarget, "Pulling bills from cloud via IPC: {} to {}", log::untrusted(args.start_date),
              log::untrusted(args.end_date));
    auto pulled = sync::pull::pull_bills_for_window(*c.state, args);
    if (!pulled) return std::unexpected(Failure::text(pulled.error()));
    // The pulled text is already the reply, so it is moved out without passing through json_text.
    return std::move(*pulled);
}

}  // namespace

void register_bill_pull_bodies(BodyMap& bodies) {
    bodies.emplace(std::string(kBillPullName), pull_bills_from_cloud_ipc);
}

}  // namespace plivon::commands
