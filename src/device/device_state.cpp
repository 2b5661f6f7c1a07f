/*
 * Reads and writes the terminal's own keys in cloud_sync_state and works out identifiers from
 * them: the device credential, the install id, the workspace id and the device's business.
 * device_state_get treats a failed read, a missing row and a blank value alike as none, while the
 * set and delete calls return an error text naming the key. The identifiers are sought source by
 * source in a fixed order, and ensure_device_install_id and resolve_device_business_id also store
 * what they settle on.
 */
#include "device/device_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::device {
namespace {

bool all_hex(std::string_view s) {
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The places after groups of 8, 4, 4 and 4 digits; the last 12 run to the end. Version and
        // variant digits are not looked at.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> device_state_get(db::DbPool& pool, std::string_view key) {
    auto row = runtime::cloud_state_read(pool, key);
    if (!row || !*row) return std::nullopt;
    if (base::trim_white_space(**row).empty()) return std::nullopt;
    return std::move(*row);
}

std::expected<void, std::string> device_state_set(db::DbPool& pool, std::string_view key, std::string_view value) {
    auto r = runtime::cloud_state_put(pool, key, value);
    if (!r) return std::unexpected("write cloud_sync_state." + std::string(key) + ": " + r.error().text());
    return {};
}

std::expected<void, std::string> device_state_delete(db::DbPool& pool, std::string_view key) {
    auto r = runtime::cloud_state_delete(pool, key);
    if (!r) return std::unexpected("delete cloud_sync_state." + std::string(key) + ": " + r.error().text());
    return {};
}

std::optional<DeviceCredential> load_device_credential(db::DbPool& pool) {
    // One statement: a pairing that replaces both keys is never seen half-way.
    auto rows = runtime::cloud_state_read_keys(pool, {runtime::keys::kDeviceId, runtime::keys::kDeviceSecret});
    if (!rows) return std::nullopt;
    const auto id = rows->find(runtime::keys::kDeviceId);
    const auto secret = rows->find(runtime::keys::kDeviceSecret);
    if (id == rows->end() || secret == rows->end()) return std::nullopt;
    if (base::trim_white_space(id->second).empty() || base::trim_white_space(secret->second).empty()) {
        return std::nullopt;
    }
    return DeviceCredential{std::move(id->second), std::move(secret->second)};
}

// The length picks the form: 32 bare digits, 36 with hyphens, 38 with braces around those 36, and
// 45 with the nine characters of urn:uuid: before them. That prefix must be in lower case, while
// the hex digits may be in either.
bool is_uuid_text(std::string_view s) {
    if (s.size() == 32) return all_hex(s);
    if (s.size() == 36) return is_hyphenated_uuid(s);
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    if (s.size() == 45) return s.starts_with("urn:uuid:") && is_hyphenated_uuid(s.substr(9));
    return false;
}

std::expected<std::string, std::string> ensure_device_install_id(db::DbPool& pool,
                                                                 std::optional<std::string_view> earlier_id) {
    if (auto stored = device_state_get(pool, runtime::keys::kDeviceInstallId)) return std::move(*stored);
    std::string candidate;
    // An earlier id is taken over when it has the form of a UUID, trimmed but otherwise unchanged;
    // anything else gives way to a new one.
    if (earlier_id) {
        const auto trimmed = base::trim_white_space(*earlier_id);
        if (is_uuid_text(trimmed)) candidate = std::string(trimmed);
    }
    if (candidate.empty()) candidate = base::new_uuid_v4();
    {
        // Through the writer, and committed before the read below.
        auto r = db::run_in_transaction(pool, [&](db::Connection& conn) {
            return runtime::cloud_state_put_if_absent(conn, runtime::keys::kDeviceInstallId, candidate);
        });
        if (!r) return std::unexpected("write install id: " + r.error().text());
    }
    // The row is read back instead of returning candidate: if another caller stored its id first,
    // both get that one.
    if (auto stored = device_state_get(pool, runtime::keys::kDeviceInstallId)) return std::move(*stored);
    return std::unexpected(std::string("install id was not stored"));
}

std::optional<std::string> stored_workspace_id(db::DbPool& pool, std::optional<std::string_view> typed) {
    if (typed) {
        std::string id(base::trim_white_space(*typed));
        // A typed acme_west becomes acme-west. An entry of white space alone falls through to the
        // stored value.
        std::replace(id.begin(), id.end(), '_', '-');
        if (!id.empty()) return id;
    }
    if (auto stored = device_state_get(pool, runtime::keys::kWorkspaceId)) return stored;
    auto slug = pool.query_one<std::string>(
        "SELECT slug FROM organizations WHERE slug IS NOT NULL AND slug != '' LIMIT 1");
    if (!slug || !*slug) return std::nullopt;
    return std::move(*slug);
}

std::optional<std::string> selected_outlet_business_id(db::DbPool& pool) {
    auto outlet = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId);
    if (!outlet) return std::nullopt;
    auto business = pool.query_one<std::optional<std::string>>("SELECT business_id FROM outlets WHERE id = ?", *outlet);
    // Three layers are opened in order: the query worked, a row was found, and its column is not
    // NULL. Opening one before testing it would be undefined.
    if (!business || !*business || !**business || (**business)->empty()) return std::nullopt;
    return std::move(**business);
}

std::optional<std::string> resolve_device_business_id(runtime::AppState& state) {
    auto credential = read_cloud_credential(state);
    return resolve_device_business_id(state, credential);
}

std::optional<std::string> resolve_device_business_id(runtime::AppState& state, CloudCredential& credential) {
    // Once stored, the business is settled: a later change of the selected outlet does not alter
    // it here.
    if (credential.device_business_id) return credential.device_business_id;
    std::optional<std::string> found;
    if (credential.holds_device_token()) found = token_business_id(*credential.token);
    if (!found) found = selected_outlet_business_id(*state.pool);
    // If the store fails, found is still returned, but the record keeps no business and the next
    // call works it out again.
    if (found) (void)credential_set(*state.pool, credential, runtime::keys::kDeviceBusinessId, *found);
    return found;
}

}  // namespace plivon::device
