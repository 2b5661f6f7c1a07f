/*
 * Runs the SQL for outlets, businesses and their settings on a connection handed in by the caller.
 * Reads put a filter behind a shared column list or carry their own SELECT. Writes return a row
 * count, an id, or plain success once the count is dropped by one of the done helpers. The last
 * part takes in rows from the cloud: a business is updated field by field, while outlets and
 * settings are either overwritten or merged by time, as the merge mode says. Nothing here begins a
 * transaction in its own code, so a caller that needs several calls to stand or fall together must
 * open one.
 */
#include "areas/outlets/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"

#include "areas/outlets/records.hpp"
#include "areas/outlets/service.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::outlets::store {
namespace {

// Ends at the table name so that a WHERE can be appended. Flags are compared with 0 to come back
// as 0 or 1. Where COALESCE stands in front, a null reads as false; active, disable_gst and
// enable_barcode_scanner have none, so a null there would stay null. The AS names keep the plain
// column name on each computed column.
constexpr std::string_view kOutletColumns =
    "SELECT id, business_id, name, address, city, state, pincode, phone, gstin, fssai_no, bill_number_prefix, "
    "credit_note_prefix, COALESCE(operating_hours, '{}') AS operating_hours, COALESCE(eod_mode, 'single') AS eod_mode, "
    "active != 0 AS active, takeaway_whatsapp_phone, COALESCE(takeaway_public, 0) != 0 AS takeaway_public, slug, "
    "currency, timezone, date_format, time_format, COALESCE(hide_kot, 0) != 0 AS hide_kot, "
    "disable_gst != 0 AS disable_gst, pos_layout, enable_barcode_scanner != 0 AS enable_barcode_scanner, settings, "
    "COALESCE(bill_year_mode, 'india_fy') AS bill_year_mode, created_at, updated_at FROM outlets";

constexpr std::string_view kBusinessColumns =
    "SELECT id, organization_id, name, business_type, gstin, address, state_code, created_at, updated_at "
    "FROM businesses";

// Drops the row count and keeps the error. A statement that ran but changed no row is therefore a
// success too, which insert_outlet_if_absent relies on when the id is already stored.
DbResult<void> done(const DbResult<std::int64_t>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Puts nothing between the two pieces, so the second must begin with a space. Without it, "FROM
// businesses" and "WHERE id = ?" would run together and the table name would become
// "businessesWHERE".
std::string sql(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

}  // namespace

// Searches by outlet id alone; the owning business comes back in the row. The active flag is not
// looked at, so a deactivated outlet is found as well.
DbResult<std::optional<OutletSettingsRow>> outlet_settings_row(db::Connection& conn, std::string_view outlet_id) {
    return conn.query_one<OutletSettingsRow>("SELECT business_id, timezone, settings FROM outlets WHERE id = ?",
                                             outlet_id);
}

// Deactivated outlets are listed too, with active false. The id breaks ties between equal names,
// so the order is the same on every call.
DbResult<std::vector<OutletRow>> list_outlets(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<OutletRow>(sql(kOutletColumns, " WHERE business_id = ? ORDER BY name ASC, id ASC"),
                                     business_id);
}

// An id that belongs to another business matches no row, so the caller cannot tell it from an id
// that does not exist.
DbResult<std::optional<OutletRow>> find_outlet(db::Connection& conn, std::string_view id,
                                               std::string_view business_id) {
    return conn.query_one<OutletRow>(sql(kOutletColumns, " WHERE id = ? AND business_id = ?"), id, business_id);
}

// EXISTS yields one row, 0 or 1, even for an empty table, so there is a scalar to read in either
// case. A deactivated outlet still holds its slug, and an outlet that asks about its own slug gets
// true.
DbResult<bool> slug_taken(db::Connection& conn, std::string_view business_id, std::string_view slug) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM outlets WHERE business_id = ? AND slug = ?)",
                                   business_id, slug);
}

// The arguments are bound by position, so a new column needs its name, its question mark and its
// argument at the same place in all three lists. Columns not named, such as active, gstin and
// eod_mode, take the table's defaults. Flags missing from the request are stored as false and a
// missing layout as "touch". The time is bound twice, so created_at and updated_at start out
// equal.
DbResult<void> insert_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                             const CreateOutletRequest& b, std::string_view operating_hours, std::string_view settings,
                             std::string_view now) {
    auto r = conn.execute(
        "INSERT INTO outlets (id, business_id, name, address, city, state, pincode, phone, bill_number_prefix, "
        "operating_hours, takeaway_whatsapp_phone, takeaway_public, slug, currency, timezone, date_format, "
        "time_format, fssai_no, hide_kot, disable_gst, pos_layout, enable_barcode_scanner, settings, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, b.name, b.address, b.city, b.state, b.pincode, b.phone, b.bill_number_prefix, operating_hours,
        b.takeaway_whatsapp_phone, b.takeaway_public.value_or(false), b.slug, b.currency, b.timezone, b.date_format,
        b.time_format, b.fssai_no, b.hide_kot.value_or(false), b.disable_gst.value_or(false),
        b.pos_layout.value_or("touch"), b.enable_barcode_scanner.value_or(false), settings, now, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The row stays in the table, so find_outlet and list_outlets keep returning it. A count of 0
// means the business has no such outlet; deactivating an inactive one again still counts 1 and
// moves updated_at, because the WHERE does not test active.
DbResult<std::int64_t> deactivate_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                         std::string_view now) {
    return conn.execute("UPDATE outlets SET active = 0, updated_at = ? WHERE id = ? AND business_id = ?", now, id,
                        business_id);
}

// There is no WHERE clause, so deactivated outlets are stamped along with the others.
DbResult<std::int64_t> stamp_outlets(db::Connection& conn, std::string_view stamp) {
    return conn.execute("UPDATE outlets SET updated_at = ?", stamp);
}

// Changes the time and nothing else. A count of 0 tells the caller that the outlet is not one of
// this business.
DbResult<std::int64_t> stamp_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                    std::string_view stamp) {
    return conn.execute("UPDATE outlets SET updated_at = ? WHERE id = ? AND business_id = ?", stamp, id, business_id);
}

// Sets active itself instead of leaving it to the table's default, and leaves the times and all
// other columns to theirs.
DbResult<void> insert_first_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view name, std::string_view bill_number_prefix) {
    return done(
        conn.execute("INSERT INTO outlets (id, business_id, name, bill_number_prefix, active) VALUES (?, ?, ?, ?, 1)",
                     id, business_id, name, bill_number_prefix));
}

// The conflict clause covers the id alone: a row that breaks another constraint still comes back
// as an error. The times are those carried by the record, not the moment of the insert.
DbResult<void> insert_outlet_if_absent(db::Connection& conn, const MirroredOutlet& o) {
    return done(conn.execute(
        "INSERT INTO outlets (\n"
        "id,\nbusiness_id,\nname,\naddress,\nphone,\nbill_number_prefix,\npos_layout,\ncreated_at,\nupdated_at\n)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO NOTHING",
        o.id, o.business_id, o.name, o.address, o.phone, o.bill_number_prefix, o.pos_layout, o.created_at,
        o.updated_at));
}

DbResult<std::optional<Business>> find_business(db::Connection& conn, std::string_view id) {
    return conn.query_one<Business>(sql(kBusinessColumns, " WHERE id = ?"), id);
}

// A duplicate id is an error here, unlike in upsert_business.
DbResult<void> insert_business(db::Connection& conn, std::string_view id, std::string_view organization_id,
                               std::string_view name, std::string_view business_type) {
    return done(conn.execute("INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, ?, ?)",
                             id, organization_id, name, business_type));
}

// On a known id the organization passed in is not applied: the row keeps the one it has. The time
// is made by SQLite as UTC text with milliseconds and a closing Z.
DbResult<void> upsert_business(db::Connection& conn, std::string_view id, std::string_view organization_id,
                               std::string_view name, std::string_view business_type) {
    return done(conn.execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, business_type = excluded.business_type, updated_at = "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
        id, organization_id, name, business_type));
}

// COALESCE keeps the stored value wherever the parameter is null. With a new name and no gstin,
// for example, the name changes and the gstin stays. It follows that a field cannot be set back to
// null this way, while empty text is not null and is stored. updated_at moves even if no field was
// given.
DbResult<std::int64_t> update_business(db::Connection& conn, std::string_view id, const UpdateBusinessRequest& b,
                                       std::string_view now) {
    return conn.execute(
        "UPDATE businesses SET name = COALESCE(?, name), business_type = COALESCE(?, business_type), "
        "gstin = COALESCE(?, gstin), address = COALESCE(?, address), state_code = COALESCE(?, state_code), "
        "updated_at = ? WHERE id = ?",
        b.name, b.business_type, b.gstin, b.address, b.state_code, now, id);
}

DbResult<std::vector<SettingRow>> list_settings(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<SettingRow>("SELECT id, key, value FROM settings WHERE business_id = ? ORDER BY key",
                                      business_id);
}

// The pair of business and key is unique, as the conflict target in put_setting requires, so at
// most one row can match.
DbResult<std::optional<SettingRow>> find_setting(db::Connection& conn, std::string_view business_id,
                                                 std::string_view key) {
    return conn.query_one<SettingRow>("SELECT id, key, value FROM settings WHERE business_id = ? AND key = ?",
                                      business_id, key);
}

// A fresh id is made on every call but stored only for a new key. If the first call stores the key
// under id A, a second call offers B, hits the conflict, updates the value and returns A. The
// existing row also keeps its created_at.
DbResult<std::string> put_setting(db::Connection& conn, std::string_view business_id, std::string_view key,
                                  std::string_view value, std::string_view now) {
    return conn.query_scalar<std::string>(
        "INSERT INTO settings (id, business_id, key, value, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(business_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
        "RETURNING id",
        base::new_uuid_v4(), business_id, key, value, now, now);
}

// Removes the row itself and leaves no mark behind; 0 means the key was not set.
DbResult<std::int64_t> delete_setting(db::Connection& conn, std::string_view business_id, std::string_view key) {
    return conn.execute("DELETE FROM settings WHERE business_id = ? AND key = ?", business_id, key);
}

}  // namespace plivon::outlets::store

namespace plivon::outlets {
namespace {
using Written = std::expected<void, db::DbError>;
// The helper of the same name in the store namespace is not found by lookup from here, hence this
// second one.
Written done(const std::expected<std::int64_t, db::DbError>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

// An existing business is left untouched. SQLite's OR IGNORE also skips a row that breaks a NOT
// NULL or CHECK rule, so success does not prove that a row was written.
Written seed_business(db::Connection& conn, std::string_view business_id, std::string_view organization_id) {
    return done(conn.execute(
        "INSERT OR IGNORE INTO businesses (id, organization_id, name, business_type, created_at, updated_at) "
        "VALUES (?, ?, 'Business', 'restaurant', datetime('now'), datetime('now'))",
        business_id, organization_id));
}

// Differs from seed_business in leaving both times to the table's defaults.
Written insert_business_if_absent(db::Connection& conn, std::string_view business_id,
                                  std::string_view organization_id) {
    return done(conn.execute(
        "INSERT OR IGNORE INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, 'Business', "
        "'restaurant')",
        business_id, organization_id));
}

// Null fields keep what is stored, but updated_at is set to the cloud's time in any case, without
// comparing it to the stored one. An id that is not here changes nothing and still reports
// success, so the business has to be inserted beforehand.
Written update_cloud_business(db::Connection& conn, const CloudBusiness& b) {
    return done(conn.execute(
        "UPDATE businesses SET name = COALESCE(?, name), business_type = COALESCE(?, business_type), gstin = "
        "COALESCE(?, gstin), state_code = COALESCE(?, state_code), address = COALESCE(?, address), organization_id "
        "= COALESCE(?, organization_id), updated_at = ? WHERE id = ?",
        b.name, b.business_type, b.gstin, b.state_code, b.address, b.organization_id, b.updated_at, b.id));
}

namespace {

// Removes the rows that hold the same setting of a business under another id.
std::expected<std::int64_t, db::DbError> delete_setting_twins(db::Connection& conn, std::string_view business_id,
                                                              std::string_view key, std::string_view id) {
    // The last condition spares the row that already has the incoming id, so the upsert after it
    // can still compare times with that row.
    return conn.execute("DELETE FROM settings WHERE business_id = ? AND key = ? AND id != ?", business_id, key, id);
}

}  // namespace

}  // namespace plivon::outlets
namespace plivon::outlets {

std::expected<outbox::Merged, db::DbError> merge_cloud_outlet(db::Connection& conn, const CloudOutlet& o,
                                                              outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // The stored outlet is overwritten in place, whatever either's time
        // says.
        static const auto replace = common::replace_upsert<CloudOutlet>({.table = "outlets"});
        // The write is passed as a callable, so replace_guarded runs it, not this function. The
        // guard gets plain text, hence the fallback for a missing id or business.
        return common::replace_guarded(conn, "outlets", o.id.value_or(""), o.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, o); });
    }
    // Built on the first call and reused by later ones, so it may depend on the record type and
    // the table but never on the values of this row.
    static const auto newer = common::newer_upsert<CloudOutlet>(
        {.table = "outlets", .tail = common::pulled_row_wins("outlets")});
    // The upsert is an argument and so has already run when newer_merged starts; its outcome,
    // error included, is turned into the merge result there.
    return common::newer_merged(conn, "outlets", o.id, o.business_id, common::upsert_row(conn, newer, o));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_setting(db::Connection& conn, const CloudSetting& s,
                                                               outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // Replaces the business's setting of the same key, under a new id:
        // the replace reads nothing of the setting it replaces.
        static const auto replace = common::replace_insert<CloudSetting>({.table = "settings"});
        if (auto done = common::write_row(conn, replace, s); !done) return std::unexpected(std::move(done.error()));
        // Reported as inserted even when the new row took the place of an older one.
        return outbox::Merged::of(outbox::Merged::Change::inserted);
    }
    // The table keeps one row per business and key: a pulled setting first
    // removes the one held under another id, whatever its time.
    if (s.business_id && s.key && s.id) {
        // Say key K is stored under id A and arrives under id B: A is deleted, then B goes in
        // without meeting the unique pair of business and key. If the ids are equal, nothing is
        // deleted and the times decide. With any of the three values missing there is no pair to
        // look for, and the step is skipped.
        if (auto gone = delete_setting_twins(conn, *s.business_id, *s.key, *s.id); !gone) {
            return std::unexpected(std::move(gone.error()));
        }
    }
    static const auto newer = common::newer_upsert<CloudSetting>(
        {.table = "settings", .tail = common::pulled_row_wins("settings")});
    return common::newer_merged(conn, "settings", s.id, s.business_id, common::upsert_row(conn, newer, s));
}

}  // namespace plivon::outlets
