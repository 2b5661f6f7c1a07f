// pull_bills_from_cloud_ipc: the bills of a range of business dates, pulled
// from the cloud for the desktop window.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "areas/desktop_commands/bodies.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "base/log.hpp"

namespace plivon::desktop_commands {
namespace {

constexpr std::string_view kBillPullCommandTarget = "plivon_server_lib::commands::server";
constexpr std::string_view kBillPullName = "pull_bills_from_cloud_ipc";

std::mutex& bill_pull_mutex() {
    static std::mutex mutex;
    return mutex;
}

BillPull& bill_pull() {
    static BillPull pull;
    return pull;
}

BodyResult pull_bills_from_cloud_ipc(Context& c) {
    BillPull pull;
    {
        std::lock_guard lock(bill_pull_mutex());
        pull = bill_pull();
    }
    if (!pull) {
        return std::unexpected(Failure::text(not_available_text(kBillPullName, "the bill pull is not built")));
    }
    BillPullCommand args{c.args.text("fromDate"),
                         c.args.text("toDate"),
                         c.args.text("outletId"),
                         c.args.text("businessId"),
                         c.args.optional_text("operatorToken"),
                         [stop = c.stop] { return stop.stop_requested(); }};
    log::info(kBillPullCommandTarget, "Pulling bills from cloud via IPC: {} to {}", log::untrusted(args.from_date),
              log::untrusted(args.to_date));
    auto pulled = pull(*c.state, args);
    if (!pulled) return std::unexpected(Failure::text(pulled.error()));
    return std::move(*pulled);
}

}  // namespace

void set_bill_pull(BillPull pull) {
    std::lock_guard lock(bill_pull_mutex());
    bill_pull() = std::move(pull);
}

void register_bill_pull_bodies(BodyMap& bodies) {
    bodies.emplace(std::string(kBillPullName), pull_bills_from_cloud_ipc);
}

}  // namespace plivon::desktop_commands
