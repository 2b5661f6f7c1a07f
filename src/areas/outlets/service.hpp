#pragma once
// Outlet, business and settings administration, and this device's counter.
//
// Outlets and business settings belong to the caller's business (from the
// token). Every write runs in one transaction with its audit row and, for
// what the cloud mirrors (outlets, settings), its outbox row. Values that
// other parts of the server read back (time zone, display formats, held-order
// minutes, oversell, clock guard mode, outlet settings) are checked before
// they are stored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/outlets/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/rare_cache.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::db {
class DbPool;
}  // namespace plivon::db

namespace plivon::outlets {

template <typename T>
using Result = std::expected<T, common::Error>;

// --- an outlet's settings ----------------------------------------------------------
//
// What an outlet's row holds for those who read its settings: its business,
// its own time zone column as stored, and its settings JSON parsed once (an
// empty object when unset, not JSON or not an object). The forms with a pool
// or a RareRead keep it in memory between changes of the outlet rows (see
// db/rare_cache.hpp).
struct OutletSettings {
    std::string business_id;
    std::optional<std::string> timezone;
    nlohmann::json settings = nlohmann::json::object();
    // A member that is a text, else none.
    std::optional<std::string> text(std::string_view key) const;
};
// None for no such outlet.
std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(db::Connection& conn,
                                                                          std::string_view outlet_id);
std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(const db::RareRead& rare,
                                                                          std::string_view outlet_id);
std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(db::DbPool& pool, std::string_view outlet_id);

// The place (1..21) of the CreateOutletRequest field a body key fills, or
// none: exact, case-sensitive match.
std::optional<std::size_t> match_create_outlet_field(std::string_view key);

// Why a new value of a business setting cannot be stored, or none.
std::optional<std::string> setting_value_problem(std::string_view key, const nlohmann::json& value);

Result<std::vector<Outlet>> list_outlets(runtime::AppState& state, const access::Claims& caller);
Result<Outlet> get_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<Outlet> create_outlet(runtime::AppState& state, const access::Claims& caller, const CreateOutletRequest& body);
// Outlets are kept (orders and bills name them): deleting one deactivates it.
Result<void> delete_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view id);

Result<Business> get_business(runtime::AppState& state, const access::Claims& caller);
Result<Business> update_business(runtime::AppState& state, const access::Claims& caller,
                                 const UpdateBusinessRequest& body);

// Every setting of the business that the caller may read through GET
// /settings/:key: key -> value.
Result<nlohmann::json> list_settings(runtime::AppState& state, const access::Claims& caller);
// Several keys at once, all or none. A caller who is not owner or admin
// may write only keys that PUT /settings/:key lets it write (a key of no
// section is refused, as there). The reply is the list above.
Result<nlohmann::json> put_settings(runtime::AppState& state, const access::Claims& caller,
                                    const nlohmann::json& values);
Result<Setting> get_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key);
Result<Setting> put_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key,
                            const nlohmann::json& value);
Result<void> delete_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key);

ServerSettings server_settings(runtime::AppState& state);

// Whether a peer address (as the server reports it) is this machine:
// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool is_loopback_address(std::string_view address);

Result<LocalCounter> get_local_counter(runtime::AppState& state);
// Binds this device to a counter (an empty or absent id unbinds it).
Result<LocalCounter> set_local_counter(runtime::AppState& state, const LocalCounter& body);

// --- on the caller's transaction, for other areas and the start-up ---------

// An outlet whose updated_at is this waits for its row from the cloud: the
// next pull of outlets takes the cloud's row over it.
inline constexpr std::string_view kRefreshPendingStamp = "1970-01-01T00:00:00Z";

// Marks an outlet of the business to be refreshed from the cloud and rewinds
// the outlets pull cursor; the number of outlets marked (0: no such outlet,
// and the cursor is left alone).
std::expected<std::int64_t, db::DbError> mark_outlet_for_refresh(db::Connection& conn, std::string_view id,
                                                                 std::string_view business_id);
// The same for every outlet of this server.
std::expected<void, db::DbError> mark_all_outlets_for_refresh(db::Connection& conn);

// The restaurant business of a first local set-up and its one active
// outlet, both named `name`, the outlet with its billing code.
std::expected<void, db::DbError> create_first_business(db::Connection& conn, std::string_view business_id,
                                                       std::string_view organization_id, std::string_view outlet_id,
                                                       std::string_view name, std::string_view bill_number_prefix);
// The business of a cloud sign-in: inserted, or its name and type replaced.
std::expected<void, db::DbError> mirror_business(db::Connection& conn, std::string_view id,
                                                 std::string_view organization_id, std::string_view name,
                                                 std::string_view business_type);
// An outlet the cloud lists, kept when this server lacks it (one it has is
// left as it stands).
std::expected<void, db::DbError> mirror_outlet(db::Connection& conn, const MirroredOutlet& outlet);

// A business setting written on the caller's transaction: the row inserted,
// or its value and updated_at replaced (an existing row keeps its id and
// created_at); the row's id.
std::expected<std::string, db::DbError> put_business_setting(db::Connection& conn, std::string_view business_id,
                                                             std::string_view key, std::string_view value,
                                                             std::string_view now);

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp);
// a row held here by another business is never changed, and nothing is
// recorded in the outbox.
// The pull stores an outlet newer than the one held here; the snapshot's is
// inserted, or overwrites the held one in place whatever either's time says,
// without the columns from `country_code` on (a new row takes their
// defaults, a held one keeps its own).
std::expected<outbox::Merged, db::DbError> merge_cloud_outlet(db::Connection& conn, const CloudOutlet& o,
                                                              outbox::MergeMode mode);
// The table keeps one setting per business and key. The pull stores a
// setting newer than the one held under its id, after removing the one held
// under another id; the snapshot's (under a new id) replaces the business's
// setting of its key.
std::expected<outbox::Merged, db::DbError> merge_cloud_setting(db::Connection& conn, const CloudSetting& s,
                                                               outbox::MergeMode mode);

// The business row the outlet snapshot and the pairing need: inserted when
// missing, under an organisation that exists (seed_business named
// "Business", a restaurant, stamped now; insert_business_if_absent without
// times).
std::expected<void, db::DbError> seed_business(db::Connection& conn, std::string_view business_id,
                                               std::string_view organization_id);
std::expected<void, db::DbError> insert_business_if_absent(db::Connection& conn, std::string_view business_id,
                                                           std::string_view organization_id);
// The business as the outlet snapshot's record has it: a value it lacks
// leaves the stored column as it is.
struct CloudBusiness {
    std::string id;
    std::optional<std::string> name, business_type, gstin, state_code, address, organization_id;
    std::string updated_at;
};
std::expected<void, db::DbError> update_cloud_business(db::Connection& conn, const CloudBusiness& b);

}  // namespace plivon::outlets
