// The outlet, role and staff lists of the signed-in user's business, for
// the desktop window.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "access/tokens.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/store.hpp"
#include "json/writer.hpp"

namespace plivon::commands {
namespace {

constexpr std::string_view kStaffTarget = log::target::kCommandsStaff;

// Both values come from the verified token and not from the command's arguments, so a caller
// cannot ask for another business by naming it. Code that adds a list should take its business
// from here too.
struct TokenScope {
    std::string business_id;
    std::optional<std::string> outlet_id;
};

// The business (and outlet) of a signed local token; the verification
// error's text when it does not verify.
std::expected<TokenScope, Failure> staff_list_for_token(Context& c) {
    // The time comes from the state's clock and not straight from the system, so the check follows
    // whatever clock the state was given.
    auto claims = access::decode_token(c.args.text("token"), c.state->jwt_secret, c.state->clock.now());
    if (!claims) return std::unexpected(Failure::text(claims.error()));
    return TokenScope{claims->business_id, claims->outlet_id};
}

BodyResult get_outlets_list(Context& c) {
    auto scope = staff_list_for_token(c);
    // The scope's error is already a Failure and passes on unchanged; a database error has to be
    // turned into text first.
    if (!scope) return std::unexpected(scope.error());
    // The token's outlet is not used here: a user tied to one outlet still gets all outlets of the
    // business.
    auto rows = store::list_outlets(*c.state->pool, scope->business_id);
    if (!rows) return std::unexpected(Failure::text(rows.error().text()));
    log::info(kStaffTarget, "Fetched {} outlets from database", rows->size());
    return json::to_json(*rows);
}

BodyResult get_roles_list(Context& c) {
    auto scope = staff_list_for_token(c);
    if (!scope) return std::unexpected(scope.error());
    auto rows = store::list_roles(*c.state->pool, scope->business_id);
    if (!rows) return std::unexpected(Failure::text(rows.error().text()));
    log::info(kStaffTarget, "Fetched {} roles from database", rows->size());
    // Writes one log line per role on each call, besides the count.
    for (const auto& role : *rows) log::info(kStaffTarget, "Role: {} - {}", role.name, role.slug);
    return json::to_json(*rows);
}

BodyResult get_staff_list(Context& c) {
    auto scope = staff_list_for_token(c);
    if (!scope) return std::unexpected(scope.error());
    // The only list that is narrowed by outlet. A token without an outlet gives the staff of the
    // whole business.
    auto rows = store::list_staff(*c.state->pool, scope->business_id, scope->outlet_id);
    if (!rows) return std::unexpected(Failure::text(rows.error().text()));
    return json::to_json(*rows);
}

}  // namespace

void register_staff_list_bodies(BodyMap& bodies) {
    bodies.emplace("get_outlets_list", get_outlets_list);
    bodies.emplace("get_roles_list", get_roles_list);
    bodies.emplace("get_staff_list", get_staff_list);
}

}  // namespace plivon::commands
