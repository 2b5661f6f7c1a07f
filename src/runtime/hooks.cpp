/*
 * Reports which function pointers of an AreaHooks are still null, by name.
 */
#include "runtime/hooks.hpp"

#include <string_view>
#include <vector>

namespace plivon::runtime {

std::vector<std::string_view> unset_hooks(const AreaHooks& hooks) {
    std::vector<std::string_view> unset;
    auto check = [&](bool set, std::string_view name) {
        if (!set) unset.push_back(name);
    };
    // A hook added to the struct needs its own line here to be noticed. The names are literals, so
    // the returned views stay valid after the call.
    check(hooks.bill_sums_refresh != nullptr, "bill_sums_refresh");
    check(hooks.coupon_release != nullptr, "coupon_release");
    check(hooks.kot_sent_mark != nullptr, "kot_sent_mark");
    check(hooks.kot_renderer != nullptr, "kot_renderer");
    check(hooks.sync_wake != nullptr, "sync_wake");
    return unset;
}

}  // namespace plivon::runtime
