// The application mode (standalone "local" or cloud-connected "cloud"), the
// developer override code and the admin panel window.

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <boost/url/parse.hpp>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/store.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "platform/shell.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "telemetry/device_log.hpp"

namespace plivon::commands {
namespace {

// Used when the caller gives no "url" argument.
constexpr std::string_view kDefaultAdminUrl = "http://localhost:9388/admin/";

BodyResult db_failure(const db::DbError& error) { return std::unexpected(Failure::text(error.text())); }

// Answers from the stored mode, not from the one held in the state. No stored mode is a success
// with JSON null, not a failure.
BodyResult get_app_mode(Context& c) {
    auto mode = store::stored_app_mode(*c.state->pool);
    if (!mode) return db_failure(mode.error());
    return *mode ? json_text(**mode) : std::string("null");
}

// An empty mode clears the setting, "local" or "cloud" sets it. Once an owner exists, clearing it
// or switching to the other mode takes the developer code; a first choice, or the same mode again,
// does not.
BodyResult set_app_mode(Context& c) {
    const std::string mode = c.args.text("mode");
    const std::optional<std::string> code = c.args.optional_text("code");
    // A missing code counts as a wrong one, which matters only in the branches that ask for it.
    const bool code_matches = code && check_dev_override_code(*code);
    db::DbPool& pool = *c.state->pool;
    auto owners = store::count_owners(pool);
    if (!owners) return db_failure(owners.error());
    if (mode.empty()) {
        if (*owners > 0 && !code_matches) {
            return std::unexpected(Failure::text("Resetting app_mode requires the developer override code"));
        }
        // The database goes first: if the delete fails, the state and the device log keep the mode
        // they had.
        if (auto r = runtime::cloud_state_delete(pool, runtime::keys::kAppMode); !r) return db_failure(r.error());
        c.state->set_app_mode(std::nullopt);
        telemetry::set_device_log_local_mode(false);
        return std::string("null");
    }
    if (mode != "local" && mode != "cloud") return std::unexpected(Failure::text("invalid app_mode: " + mode));
    auto current = store::stored_app_mode(pool);
    if (!current) return db_failure(current.error());
    // All four conditions must hold to refuse. With "local" stored and one owner, "cloud" without
    // the code is refused, while "local" passes and is written again.
    if (*current && **current != mode && *owners > 0 && !code_matches) {
        return std::unexpected(Failure::text("app_mode is already '" + **current + "'; switching to '" + mode +
                                             "' requires the developer override code"));
    }
    // Stored before the running program is told, so a failed write changes neither the device log
    // nor the state.
    if (auto r = runtime::cloud_state_put(pool, runtime::keys::kAppMode, mode); !r) return db_failure(r.error());
    telemetry::set_device_log_local_mode(mode == "local");
    c.state->set_app_mode(mode);
    return std::string("null");
}

// Brings an open panel to the front, or else opens one. The address is checked only in the second
// case, so a "url" argument has no effect while the panel is already open.
BodyResult open_admin_panel(Context& c) {
    auto host = c.shell.window_host();
    if (host) {
        auto focused = host->focus("admin");
        if (!focused) return std::unexpected(Failure::text(focused.error()));
        // False means there was no window to focus, and the code goes on to open one.
        if (*focused) return std::string("null");
    }
    const std::string url = c.args.optional_text("url").value_or(std::string(kDefaultAdminUrl));
    // Needs an address with a scheme; a relative one is refused here with the parser's message.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(Failure::text(parsed.error().message()));
    // The page is opened as a web page: only web addresses, never a local
    // file or a script address.
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return std::unexpected(Failure::text("unsupported scheme " + std::string(parsed->scheme()) +
                                             ": the admin panel opens http or https addresses"));
    }
    // Headless there is no window to open: the caller gets the address.
    if (!host) return json_text(url);
    platform::WindowSpec spec{"admin", "Plivon Admin Panel", url, 1280, 800, 800, 600};
    if (auto opened = host->open(spec); !opened) return std::unexpected(Failure::text(opened.error()));
    return std::string("null");
}

}  // namespace

bool check_dev_override_code(std::string_view code) {
    const char* configured = std::getenv("PLIVON_DEV_OVERRIDE_CODE");
    // Without the variable every code is refused, so the override is off unless it is configured.
    if (!configured) return false;
    const std::string_view expected(configured);
    // Must stand before the comparison, which reads four bytes from both sides whatever their
    // length. The count is in bytes, not characters.
    if (expected.size() != 4 || code.size() != 4) return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many leading characters were right.
    return CRYPTO_memcmp(expected.data(), code.data(), 4) == 0;
}

void register_app_mode_bodies(BodyMap& bodies) {
    bodies.emplace("get_app_mode", get_app_mode);
    bodies.emplace("set_app_mode", set_app_mode);
    bodies.emplace("verify_dev_code", [](Context& c) -> BodyResult {
        // A wrong code is a successful reply of false, not a failure of the command.
        return check_dev_override_code(c.args.text("code")) ? std::string("true") : std::string("false");
    });
    bodies.emplace("open_admin_panel", open_admin_panel);
}

}  // namespace plivon::commands
