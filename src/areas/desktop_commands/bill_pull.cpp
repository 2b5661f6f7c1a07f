// pull_bills_from_cloud_ipc: the bills of a range of business dates, pulled
// from the cloud for the desktop window.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "areas/desktop_commands/bodies.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "base/log.hpp"
#include "runtime/hooks.hpp"

namespace plivon::desktop_commands {
namespace {

constexpr std::string_view kBillPullCommandTarget = "plivon_server_lib::commands::server";
constexpr std::string_view kBillPullName = "pull_bills_from_cloud_ipc";

// The pull itself lives above this area and comes through the state's hooks.
BodyResult pull_bills_from_cloud_ipc(Context& c) {
    if (!c.state || !c.state->hooks().bill_pull) {
        return std::unexpected(Failure::text(not_available_text(kBillPullName, "the bill pull is not built")));
    }
    runtime::BillPullCommand args{c.args.text("fromDate"),
                                  c.args.text("toDate"),
                                  c.args.text("outletId"),
                                  c.args.text("businessId"),
                                  c.args.optional_text("operatorToken"),
                                  [stop = c.stop] { return stop.stop_requested(); }};
    log::info(kBillPullCommandTarget, "Pulling bills from cloud via IPC: {} to {}", log::untrusted(args.from_date),
              log::untrusted(args.to_date));
    auto pulled = c.state->hooks().bill_pull(*c.state, args);
    if (!pulled) return std::unexpected(Failure::text(pulled.error()));
    return std::move(*pulled);
}

}  // namespace

void register_bill_pull_bodies(BodyMap& bodies) {
    bodies.emplace(std::string(kBillPullName), pull_bills_from_cloud_ipc);
}

}  // namespace plivon::desktop_commands
