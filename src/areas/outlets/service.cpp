/*
 * Carries out the outlet, business and settings operations of the local server and binds this
 * device to a counter. Request values are checked before a transaction opens. Changes that callers
 * make to outlets and settings then write the row, queue it for sync and add an audit entry in one
 * transaction, so the three are committed together. Functions that take AppState manage their own
 * connection and answer with API errors. Those that take a Connection leave the transaction to
 * their caller, report database errors as they are, and neither queue nor audit.
 */
#include "areas/outlets/service.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "access/permissions.hpp"
#include "areas/availability/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/outlets/records.hpp"
#include "areas/outlets/store.hpp"
#include "audit/audit.hpp"
#include "base/ids.hpp"
#include "base/same_named.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db/transaction.hpp"
#include "outbox/entities.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/sync_cursors.hpp"
#include "time/business_time.hpp"

namespace plivon::outlets {
namespace {

// The entity type of the outlets pull cursor.
constexpr std::string_view kOutletsEntity = "outlets";

common::Error invalid(std::string_view code, std::string_view message) {
    return common::Error::invalid(code).with("message", std::string(message));
}

// Takes the whole expected, so a failed result of any value type can be passed on. Call it only on
// a failed one, because it reads error() without a test.
template <typename T>
std::unexpected<common::Error> fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(common::Error::database(r.error()));
}

// One transaction (or one pooled connection for reads), database errors as failures.
template <typename F>
auto in_transaction(runtime::AppState& s, F&& f) {
    // Error::database is handed over as the converter for database errors; an error that `f`
    // returns itself, such as a 404, is already of the API's type.
    return db::run_in_transaction(*s.pool, common::Error::database, f);
}
template <typename F>
auto with_connection(runtime::AppState& s, F&& f) {
    return db::run_on_connection(*s.pool, common::Error::database, f);
}

std::string now_text(runtime::AppState& state) { return base::format_rfc3339_millis(state.clock.now()); }

// A stored JSON column as JSON; text that is not an object reads as {}.
nlohmann::json json_object_of(std::string_view text) {
    // With exceptions off, a failed parse comes back as a discarded value, which is not an object
    // either, so broken text, an array and null all take the same way out.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// A stored setting value as JSON: NULL is null, text that is not JSON a string.
nlohmann::json setting_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    // A stored 24h without quotes is not JSON and reads as the string "24h"; with quotes it parses
    // to that same string. A stored 12 reads as a number.
    auto parsed = nlohmann::json::parse(*value, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(*value) : parsed;
}

Outlet outlet_from_row(OutletRow row) {
    Outlet o;
    // Both columns are parsed before the row is moved from, and assigned after the move so that
    // the parsed objects are what the reply ends up with.
    nlohmann::json hours = json_object_of(row.operating_hours);
    nlohmann::json settings = json_object_of(row.settings);
    base::move_same_named(o, std::move(row));
    o.operating_hours = std::move(hours);
    o.settings = std::move(settings);
    return o;
}

// The date and time display choices the local date display knows.
constexpr std::array<std::string_view, 3> kDateFormats{"DD/MM/YYYY", "MM/DD/YYYY", "YYYY-MM-DD"};
// Both lists are spelled out again in the messages of date_format_problem and time_format_problem,
// so a new choice has to be added in both places.
constexpr std::array<std::string_view, 2> kTimeFormats{"24h", "12h"};

// An exact comparison: "24H" or " 24h" is not found in a list that holds "24h".
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    for (std::string_view v : list) {
        if (v == value) return true;
    }
    return false;
}

// The *_problem functions return the text to show, and nothing when the value is good, so an empty
// result means success.
std::optional<std::string> zone_problem(std::string_view name) {
    if (!time::TimeZone::find(name)) return "Unknown time zone: " + std::string(name);
    return std::nullopt;
}
std::optional<std::string> date_format_problem(std::string_view v) {
    if (one_of(kDateFormats, v)) return std::nullopt;
    return "date_format must be one of DD/MM/YYYY, MM/DD/YYYY, YYYY-MM-DD";
}
std::optional<std::string> time_format_problem(std::string_view v) {
    if (one_of(kTimeFormats, v)) return std::nullopt;
    return "time_format must be 24h or 12h";
}

// Reports the first problem only. Optional fields that were not sent are skipped, so just the name
// is required.
std::optional<std::string> outlet_problem(const CreateOutletRequest& b) {
    // Trimmed for this test only: a name of blanks is refused, but the body itself is not changed.
    if (base::trim_white_space(b.name).empty()) return "name must not be empty";
    if (b.timezone) {
        if (auto p = zone_problem(*b.timezone)) return p;
    }
    if (b.date_format) {
        if (auto p = date_format_problem(*b.date_format)) return p;
    }
    if (b.time_format) {
        if (auto p = time_format_problem(*b.time_format)) return p;
    }
    if (b.settings && !b.settings->is_object()) return "settings must be a JSON object";
    if (b.operating_hours && !b.operating_hours->is_object()) return "operating_hours must be a JSON object";
    if (b.pos_layout && b.pos_layout->empty()) return "pos_layout must not be empty";
    return std::nullopt;
}

// The actor and outlet_id come from the caller's claims. The outlet recorded is therefore the
// caller's own, and a different outlet being changed shows up only as the entity id.
audit::AuditEntry audit_entry(const access::Claims& caller, std::string_view type, std::string_view id,
                              std::string_view action, nlohmann::json changes) {
    audit::AuditEntry e;
    e.business_id = caller.business_id;
    e.outlet_id = caller.outlet_id;
    e.entity_type = std::string(type);
    e.entity_id = std::string(id);
    e.action = std::string(action);
    e.actor_id = caller.sub;
    e.actor_role = caller.role;
    e.device_id = caller.device_id;
    e.changes = std::move(changes);
    return e;
}

// Runs on the connection of the change it records, which keeps the entry in the same transaction.
std::expected<void, common::Error> write_audit(db::Connection& conn, const audit::AuditEntry& entry) {
    if (auto r = audit::write_audit_log(conn, entry); !r) return fail(r);
    return {};
}

// The id is that of the stored row. For a setting this is the id that put_setting returns, not the
// key.
std::expected<void, common::Error> queue(db::Connection& conn, outbox::EntityType type, std::string_view id,
                                         std::string_view op) {
    if (auto r = outbox::record_sync_operation(conn, type, id, op); !r) return fail(r);
    return {};
}

// The bulk routes hold every key they touch to the rule of that key's own
// route: what GET /settings/:key would refuse the caller is not listed, and
// what PUT /settings/:key would refuse it is refused whole, with the same
// permissions named.
bool may_read_key(const access::Claims& caller, std::string_view key) {
    // Owners and admins pass without a look at their permissions; for others the settings-read
    // rule is applied to this one key.
    return access::is_owner_or_admin(caller.role) ||
           access::caller_satisfies(access::RoutePermissionRule::settings_read(), caller.role, caller.permissions, key);
}

std::optional<common::Error> write_refusal(const access::Claims& caller, const std::string& key) {
    const auto rule = access::RoutePermissionRule::settings_write();
    if (access::is_owner_or_admin(caller.role) || access::caller_satisfies(rule, caller.role, caller.permissions, key))
        return std::nullopt;
    common::Error refused = common::Error::forbidden();
    // The permissions are worked out for this key. When the rule names none, the refusal goes out
    // without the two "required" fields.
    const std::vector<std::string> required = access::rule_required_permissions(rule, key);
    if (!required.empty()) {
        refused.with("required", nlohmann::json(required)).with("required_label", access::required_label(required));
    }
    // Added in each case, so that the sender of a bulk write learns which of the keys stopped it.
    return refused.with("key", key);
}

}  // namespace

std::optional<std::string> OutletSettings::text(std::string_view key) const {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(db::Connection& conn,
                                                                          std::string_view outlet_id) {
    // Two levels of result: the outer one fails when the database does, the inner one is empty
    // when there is no row for the outlet.
    auto row = store::outlet_settings_row(conn, outlet_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<OutletSettings>{};
    OutletSettings out;
    out.business_id = std::move((*row)->business_id);
    out.timezone = std::move((*row)->timezone);
    if ((*row)->settings) {
        // Text that is not a JSON object leaves `settings` at its default, and the business and
        // time zone are still returned.
        auto parsed = nlohmann::json::parse(*(*row)->settings, nullptr, false);
        if (parsed.is_object()) out.settings = std::move(parsed);
    }
    return std::optional<OutletSettings>{std::move(out)};
}

std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(const db::RareRead& rare,
                                                                          std::string_view outlet_id) {
    // One cache for the whole process, keyed by outlet id. The kept type is the optional, so "no
    // such outlet" can be held as an answer too.
    static db::RareCache<std::optional<OutletSettings>> kept;
    // Passing rare.conn() selects the overload that reads the row; passing `rare` itself would
    // call this function again.
    return kept.get(rare, outlet_id, [&] { return outlet_settings(rare.conn(), outlet_id); });
}

std::expected<std::optional<OutletSettings>, db::DbError> outlet_settings(db::DbPool& pool,
                                                                          std::string_view outlet_id) {
    // A connection is taken from the pool before the cache is asked, so this overload can fail for
    // want of one even if the answer is already kept.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return outlet_settings(db::RareRead::on(conn->get(), pool), outlet_id);
}

// Gives the place of a field counted from 1, in the order of the describe list: "name" is 1,
// "bill_number_prefix" is 7 and "settings" is 21. An unknown key gives nothing. Reordering that
// list changes the numbers.
std::optional<std::size_t> match_create_outlet_field(std::string_view key) {
    using Members = boost::describe::describe_members<CreateOutletRequest, boost::describe::mod_public>;
    std::optional<std::size_t> place;
    std::size_t i = 0;
    // mp_for_each cannot stop early, so the remaining members are still visited after a match; the
    // test of `place` keeps the first one.
    boost::mp11::mp_for_each<Members>([&](auto member) {
        ++i;
        if (!place && key == member.name) place = i;
    });
    return place;
}

// Only the keys named here have a rule. Any other key is accepted with any JSON value, so a new
// setting needs a branch only if its values are limited.
std::optional<std::string> setting_value_problem(std::string_view key, const nlohmann::json& value) {
    const auto text = [&]() -> std::optional<std::string> {
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    };
    // The limits for this key belong to the availability area, whose parser also supplies the
    // message.
    if (key == "held_order_keep_minutes") {
        if (auto minutes = availability::parse_keep_minutes(value); !minutes) return minutes.error();
    } else if (key == "timezone") {
        auto v = text();
        if (!v) return "timezone must be a time zone name such as Asia/Kolkata";
        // The trimmed name is used for the lookup only; the value itself is not changed, and the
        // callers store it as it was sent.
        return zone_problem(time::trim_setting_quotes(*v));
    } else if (key == "date_format") {
        auto v = text();
        // The empty text is in neither list, so a number or null gets the same message as a wrong
        // text.
        if (!v) return date_format_problem("");
        return date_format_problem(*v);
    } else if (key == "time_format") {
        auto v = text();
        if (!v) return time_format_problem("");
        return time_format_problem(*v);
    } else if (key == "allow_negative_stock") {
        if (!value.is_boolean()) return "allow_negative_stock must be true or false";
    } else if (key == "clock_guard_mode") {
        auto v = text();
        if (!v || (*v != "warn" && *v != "block")) return "clock_guard_mode must be warn or block";
    }
    return std::nullopt;
}

// --- outlets -------------------------------------------------------------------

Result<std::vector<Outlet>> list_outlets(runtime::AppState& state, const access::Claims& caller) {
    return with_connection(state, [&](db::Connection& conn) -> Result<std::vector<Outlet>> {
        auto rows = store::list_outlets(conn, caller.business_id);
        if (!rows) return fail(rows);
        std::vector<Outlet> out;
        for (OutletRow& row : *rows) out.push_back(outlet_from_row(std::move(row)));
        return out;
    });
}

Result<Outlet> get_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    return with_connection(state, [&](db::Connection& conn) -> Result<Outlet> {
        // The id is looked up together with the caller's business, so another business's outlet
        // gets the same 404 as one that does not exist.
        auto row = store::find_outlet(conn, id, caller.business_id);
        if (!row) return fail(row);
        // The first test is for a failed query, this one for a query that found no row.
        if (!*row) return std::unexpected(common::Error::not_found("Outlet not found"));
        return outlet_from_row(std::move(**row));
    });
}

Result<Outlet> create_outlet(runtime::AppState& state, const access::Claims& caller, const CreateOutletRequest& body) {
    if (auto problem = outlet_problem(body)) return std::unexpected(invalid("INVALID_OUTLET", *problem));
    // A column that was not sent is stored as an empty object, the same value that json_object_of
    // falls back to when reading.
    const std::string hours = body.operating_hours ? body.operating_hours->dump() : "{}";
    const std::string settings = body.settings ? body.settings->dump() : "{}";
    const std::string now = now_text(state);
    return in_transaction(state, [&](db::Connection& conn) -> Result<Outlet> {
        if (body.slug) {
            // Asked inside the transaction of the insert; before it, another request could take
            // the slug between the question and the write. An outlet without a slug skips the
            // question.
            auto taken = store::slug_taken(conn, caller.business_id, *body.slug);
            if (!taken) return fail(taken);
            if (*taken)
                return std::unexpected(common::Error::conflict("SLUG_TAKEN")
                                           .with("message", "Another outlet of the business has this slug."));
        }
        const std::string id = base::new_uuid_v4();
        if (auto r = store::insert_outlet(conn, id, caller.business_id, body, hours, settings, now); !r) return fail(r);
        if (auto r = queue(conn, outbox::Entity::kOutlet, id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        if (auto r = write_audit(conn, audit_entry(caller, "outlet", id, "create", {{"name", body.name}})); !r) {
            return std::unexpected(r.error());
        }
        // Read back so the reply shows the row as stored, including values the body did not give.
        auto row = store::find_outlet(conn, id, caller.business_id);
        if (!row) return fail(row);
        // The row was inserted a moment ago, so its absence is reported as a database failure and
        // not as a 404.
        if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
        return outlet_from_row(std::move(**row));
    });
}

Result<void> delete_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    // Runs before the transaction opens, so an outlet that the guard refuses is not touched.
    if (auto guard = access::ensure_own_outlet_if_given(state, id); !guard)
        return std::unexpected(common::outlet_refusal(guard.error()));
    const std::string now = now_text(state);
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        auto changed = store::deactivate_outlet(conn, id, caller.business_id, now);
        if (!changed) return fail(changed);
        // No row changed means the caller's business has no outlet to deactivate under this id;
        // nothing is queued or audited then.
        if (*changed == 0) return std::unexpected(common::Error::not_found("Outlet not found"));
        // Queued as an upsert, not a delete, because the row stays and only its active flag
        // changes.
        if (auto r = queue(conn, outbox::Entity::kOutlet, id, outbox::Op::kUpsert); !r) return r;
        return write_audit(conn, audit_entry(caller, "outlet", id, "deactivate", {{"active", false}}));
    });
}

// --- business ------------------------------------------------------------------

Result<Business> get_business(runtime::AppState& state, const access::Claims& caller) {
    return with_connection(state, [&](db::Connection& conn) -> Result<Business> {
        auto row = store::find_business(conn, caller.business_id);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(common::Error::not_found("Business not found"));
        return std::move(**row);
    });
}

Result<Business> update_business(runtime::AppState& state, const access::Claims& caller,
                                 const UpdateBusinessRequest& body) {
    // A name that is absent passes and leaves the column alone; one that was sent as blanks is
    // refused.
    if (body.name && base::trim_white_space(*body.name).empty()) {
        return std::unexpected(invalid("INVALID_BUSINESS", "name must not be empty"));
    }
    const std::string now = now_text(state);
    return in_transaction(state, [&](db::Connection& conn) -> Result<Business> {
        auto changed = store::update_business(conn, caller.business_id, body, now);
        if (!changed) return fail(changed);
        if (*changed == 0) return std::unexpected(common::Error::not_found("Business not found"));
        // Holds only the fields that were sent: a body with just a gstin gives an audit entry with
        // that one member.
        nlohmann::json changes = nlohmann::json::object();
        if (body.name) changes["name"] = *body.name;
        if (body.business_type) changes["business_type"] = *body.business_type;
        if (body.gstin) changes["gstin"] = *body.gstin;
        if (body.address) changes["address"] = *body.address;
        if (body.state_code) changes["state_code"] = *body.state_code;
        if (auto r = write_audit(conn, audit_entry(caller, "business", caller.business_id, "update", changes)); !r) {
            return std::unexpected(r.error());
        }
        auto row = store::find_business(conn, caller.business_id);
        if (!row) return fail(row);
        // The update above has just matched this row, so not finding it counts as a database
        // failure here.
        if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
        return std::move(**row);
    });
}

// --- settings ------------------------------------------------------------------

Result<nlohmann::json> list_settings(runtime::AppState& state, const access::Claims& caller) {
    return with_connection(state, [&](db::Connection& conn) -> Result<nlohmann::json> {
        auto rows = store::list_settings(conn, caller.business_id);
        if (!rows) return fail(rows);
        nlohmann::json out = nlohmann::json::object();
        for (const SettingRow& row : *rows) {
            // A key the caller may not read is left out without an error, so a short list does not
            // prove that a setting is missing.
            if (may_read_key(caller, row.key)) out[row.key] = setting_json(row.value);
        }
        return out;
    });
}

Result<nlohmann::json> put_settings(runtime::AppState& state, const access::Claims& caller,
                                    const nlohmann::json& values) {
    if (!values.is_object()) {
        return std::unexpected(invalid("INVALID_SETTING", "The body must be an object of setting keys and values."));
    }
    // All keys are checked before the first write. With {"date_format": "x", "time_format": "12h"}
    // the first is refused and the second is not stored either. For each key the permission is
    // tested before the value, so a caller without the right learns nothing about valid values.
    for (const auto& [key, value] : values.items()) {
        if (key.empty()) return std::unexpected(invalid("INVALID_SETTING", "A setting key must not be empty."));
        if (auto refused = write_refusal(caller, key)) return std::unexpected(std::move(*refused));
        if (auto problem = setting_value_problem(key, value)) {
            return std::unexpected(invalid("INVALID_SETTING", *problem).with("key", key));
        }
    }
    // Taken once, so all rows of one request carry the same time.
    const std::string now = now_text(state);
    auto written = in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        for (const auto& [key, value] : values.items()) {
            // Stored as JSON text: the string 12h goes in with its quotes and true goes in
            // without, so setting_json gives back the same type on reading.
            auto id = store::put_setting(conn, caller.business_id, key, value.dump(), now);
            if (!id) return fail(id);
            if (auto r = queue(conn, outbox::Entity::kSetting, *id, outbox::Op::kUpsert); !r) return r;
        }
        // One entry for the whole request, filed under the business id with all the values sent,
        // while the sync queue above gets one record per key.
        return write_audit(conn, audit_entry(caller, "settings", caller.business_id, "update", values));
    });
    if (!written) return std::unexpected(written.error());
    // Answers with all the settings the caller may read, not just those sent, and runs after the
    // write transaction has ended.
    return list_settings(state, caller);
}

Result<Setting> get_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key) {
    return with_connection(state, [&](db::Connection& conn) -> Result<Setting> {
        auto row = store::find_setting(conn, caller.business_id, key);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(common::Error::not_found("Setting not found"));
        return Setting{(*row)->key, setting_json((*row)->value)};
    });
}

Result<Setting> put_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key,
                            const nlohmann::json& value) {
    if (auto problem = setting_value_problem(key, value)) {
        return std::unexpected(invalid("INVALID_SETTING", *problem).with("key", std::string(key)));
    }
    const std::string now = now_text(state);
    return in_transaction(state, [&](db::Connection& conn) -> Result<Setting> {
        auto id = store::put_setting(conn, caller.business_id, key, value.dump(), now);
        if (!id) return fail(id);
        if (auto r = queue(conn, outbox::Entity::kSetting, *id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        nlohmann::json changes = nlohmann::json::object();
        changes[std::string(key)] = value;
        if (auto r = write_audit(conn, audit_entry(caller, "setting", key, "update", changes)); !r) {
            return std::unexpected(r.error());
        }
        // Built from the arguments without reading the row again; put_settings, in contrast,
        // answers from the database.
        return Setting{std::string(key), value};
    });
}

Result<void> delete_setting(runtime::AppState& state, const access::Claims& caller, std::string_view key) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        // Found before it is deleted for two reasons: a missing key must give a 404, and the sync
        // record below needs the row's id, which could not be looked up afterwards.
        auto row = store::find_setting(conn, caller.business_id, key);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(common::Error::not_found("Setting not found"));
        if (auto r = store::delete_setting(conn, caller.business_id, key); !r) return fail(r);
        if (auto r = queue(conn, outbox::Entity::kSetting, (*row)->id, outbox::Op::kDelete); !r) return r;
        // A deletion has no new value, so the changes are recorded as null.
        return write_audit(conn, audit_entry(caller, "setting", key, "delete", nullptr));
    });
}

// --- this device ---------------------------------------------------------------

ServerSettings server_settings(runtime::AppState& state) {
    ServerSettings s;
    s.selected_outlet_id = runtime::selected_outlet(state);
    // Either sign is enough: a known device outlet, or a stored device id together with its
    // secret. A device id alone does not count as paired.
    s.paired = access::device_outlet_id(state).has_value() ||
               (runtime::cloud_state_get(state, runtime::keys::kDeviceId) &&
                runtime::cloud_state_get(state, runtime::keys::kDeviceSecret));
    // If the counter cannot be read, its two fields stay empty and the other facts are still
    // returned, since this function has no way to report an error.
    if (auto counter = get_local_counter(state)) {
        s.local_counter_id = counter->local_counter_id;
        s.local_counter_prefix = counter->local_counter_prefix;
    }
    return s;
}

bool is_loopback_address(std::string_view text) {
    boost::system::error_code ec;
    // The overload with an error code does not throw. Text that is not a numeric address, the name
    // "localhost" included, counts as not loopback.
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

Result<LocalCounter> get_local_counter(runtime::AppState& state) {
    return with_connection(state, [&](db::Connection& conn) -> Result<LocalCounter> {
        // If either read fails, the whole call does, so an id is not returned as though it had no
        // prefix.
        auto id = runtime::app_setting_get(conn, runtime::keys::kLocalCounterId);
        if (!id) return fail(id);
        auto prefix = runtime::app_setting_get(conn, runtime::keys::kLocalCounterPrefix);
        if (!prefix) return fail(prefix);
        return LocalCounter{*id, *prefix};
    });
}

Result<LocalCounter> set_local_counter(runtime::AppState& state, const LocalCounter& body) {
    // An absent id, null and a text of blanks all become the empty string, which means unbind in
    // the transaction below.
    std::string id(body.local_counter_id ? base::trim_white_space(*body.local_counter_id) : std::string_view());
    auto written = in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        // Unbinding removes both settings and ignores a prefix sent without an id.
        if (id.empty()) {
            if (auto r = runtime::app_setting_delete(conn, runtime::keys::kLocalCounterId); !r) return fail(r);
            if (auto r = runtime::app_setting_delete(conn, runtime::keys::kLocalCounterPrefix); !r) return fail(r);
            return {};
        }
        if (auto r = runtime::app_setting_set(conn, runtime::keys::kLocalCounterId, id); !r) return fail(r);
        // An absent prefix is written as empty text, replacing the one that belonged to the
        // previous counter.
        if (auto r = runtime::app_setting_set(conn, runtime::keys::kLocalCounterPrefix,
                                              body.local_counter_prefix.value_or(""));
            !r) {
            return fail(r);
        }
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return get_local_counter(state);
}

std::expected<std::int64_t, db::DbError> mark_outlet_for_refresh(db::Connection& conn, std::string_view id,
                                                                 std::string_view business_id) {
    auto stamped = store::stamp_outlet(conn, id, business_id, kRefreshPendingStamp);
    // When no row matched, the cursor is left alone and the zero is returned, so the caller can
    // tell that the outlet is not stored here.
    if (!stamped || *stamped == 0) return stamped;
    // The cursor gets the same stamp as the row. Both writes use the caller's connection, so a
    // transaction around the call keeps them in step.
    if (auto r = runtime::set_pull_cursor(conn, kOutletsEntity, kRefreshPendingStamp); !r)
        return std::unexpected(std::move(r.error()));
    return stamped;
}

std::expected<void, db::DbError> mark_all_outlets_for_refresh(db::Connection& conn) {
    // Unlike the function for one outlet, this does not look at how many rows were stamped: the
    // cursor is set even if no outlet is stored.
    if (auto r = store::stamp_outlets(conn, kRefreshPendingStamp); !r) return std::unexpected(std::move(r.error()));
    return runtime::set_pull_cursor(conn, kOutletsEntity, kRefreshPendingStamp);
}

std::expected<void, db::DbError> create_first_business(db::Connection& conn, std::string_view business_id,
                                                       std::string_view organization_id, std::string_view outlet_id,
                                                       std::string_view name, std::string_view bill_number_prefix) {
    // The business goes in first because the outlet refers to it by id. The same name is used for
    // both, and a failure here leaves the outlet unwritten.
    if (auto r = store::insert_business(conn, business_id, organization_id, name, "restaurant"); !r) return r;
    return store::insert_first_outlet(conn, outlet_id, business_id, name, bill_number_prefix);
}

std::expected<void, db::DbError> mirror_business(db::Connection& conn, std::string_view id,
                                                 std::string_view organization_id, std::string_view name,
                                                 std::string_view business_type) {
    return store::upsert_business(conn, id, organization_id, name, business_type);
}

std::expected<void, db::DbError> mirror_outlet(db::Connection& conn, const MirroredOutlet& outlet) {
    // An outlet that is already stored is left as it is; the mirrored values only fill a gap.
    return store::insert_outlet_if_absent(conn, outlet);
}

std::expected<std::string, db::DbError> put_business_setting(db::Connection& conn, std::string_view business_id,
                                                             std::string_view key, std::string_view value,
                                                             std::string_view now) {
    // The value goes in exactly as given, whereas the settings routes store dumped JSON. Nothing
    // is checked against setting_value_problem here, so the caller has to pass a suitable text.
    // The result is the row's id.
    return store::put_setting(conn, business_id, key, value, now);
}

}  // namespace plivon::outlets
