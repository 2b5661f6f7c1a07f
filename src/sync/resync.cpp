/*
 * Queues chosen database rows in the outbox again, as the parameters of a remote command ask.
 * resync_push resolves the requested names to tables, parses the bounds, settles the business
 * dates and only then opens its transaction, so bad input is refused before anything is written.
 * The text of a bound passes through the two exported parsers, whose errors reach the caller
 * unchanged. Types with an entry in the date-range query list are selected by business date, the
 * others by created_at.
 */
#include "sync/resync.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "outbox/entities.hpp"
#include "outbox/requeue.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "telemetry/level.hpp"
#include "time/business_time.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kResyncTarget = log::target::kSync;

using SystemTime = std::chrono::system_clock::time_point;

// The views must refer to storage that lives as long as the program: the rows holding them sit in
// a static constexpr array, and copies leave resync_table_for_type by value.
struct ResyncTarget {
    std::string_view entity_type;
    std::string_view table;
};

// The stored type and its table, from the table of synced entities.
consteval ResyncTarget target_of(std::string_view type) { return {outbox::stored_type(type), outbox::table_of(type)}; }

// Matches the requested name exactly, case included. "bill_payment" and "table" are second
// spellings that lead to the targets of "payment" and "venue_table". A name outside the list gives
// nothing, which resync_push collects as unknown.
std::optional<ResyncTarget> resync_table_for_type(std::string_view name) {
    struct Row {
        std::string_view name;
        ResyncTarget target;
    };
    // target_of is consteval, so each lookup is settled while compiling, and a row whose lookup is
    // no constant expression stops the build instead of failing on a terminal.
    static constexpr std::array kTargets{
        Row{"bill", target_of("bill")},
        Row{"order", target_of("order")},
        Row{"order_item", target_of("order_item")},
        Row{"order_item_addon", target_of("order_item_addon")},
        Row{"payment", target_of("payment")},
        Row{"bill_payment", target_of("payment")},
        Row{"credit_note", target_of("credit_note")},
        Row{"credit_note_item", target_of("credit_note_item")},
        Row{"business_session", target_of("business_session")},
        Row{"customer", target_of("customer")},
        Row{"venue_table", target_of("venue_table")},
        Row{"table", target_of("venue_table")},
    };
    for (const auto& row : kTargets) {
        if (row.name == name) return row.target;
    }
    return std::nullopt;
}

// These two are macros, not constants, because their text is spliced into longer literals by
// joining adjacent strings. Each brings its own four placeholders, so a query must contain exactly
// one of them to keep the argument count right.
#define PLIVON_RESYNC_BILLS                                                                                        \
    "SELECT id FROM bills WHERE business_id = ? AND outlet_id = ? AND deleted_at IS NULL AND date(business_date) " \
    "BETWEEN ? AND ?"
#define PLIVON_RESYNC_CREDIT_NOTES                                                                    \
    "SELECT id FROM credit_notes WHERE business_id = ? AND outlet_id = ? AND deleted_at IS NULL AND " \
    "date(business_date) BETWEEN ? AND ?"

// The id query of a type chosen by business date; each takes the business
// id, the outlet id and the first and last business date.
std::optional<std::string_view> ids_in_date_range(std::string_view entity_type) {
    struct Row {
        std::string_view type;
        std::string_view query;
    };
    // The keys are compared with the target's stored type, not with the name the command sent.
    // Rows whose parent bill, order or credit note has deleted_at set are not selected, so the
    // payments of a deleted bill stay out too. A type without a row here takes the created_at path
    // in resync_push, so adding one also changes how its range is read.
    static constexpr std::array kQueries{
        Row{"bill", PLIVON_RESYNC_BILLS},
        Row{"order", "SELECT id FROM orders WHERE deleted_at IS NULL AND bill_id IN (" PLIVON_RESYNC_BILLS ")"},
        Row{"payment", "SELECT id FROM bill_payments WHERE bill_id IN (" PLIVON_RESYNC_BILLS ")"},
        Row{"order_item",
            "SELECT oi.id FROM order_items oi JOIN orders o ON o.id = oi.order_id WHERE o.deleted_at IS NULL AND "
            "o.bill_id IN (" PLIVON_RESYNC_BILLS ")"},
        Row{"order_item_addon",
            "SELECT a.id FROM order_item_addons a JOIN order_items oi ON oi.id = a.order_item_id JOIN orders o ON "
            "o.id = oi.order_id WHERE o.deleted_at IS NULL AND o.bill_id IN (" PLIVON_RESYNC_BILLS ")"},
        Row{"credit_note", PLIVON_RESYNC_CREDIT_NOTES},
        Row{"credit_note_item",
            "SELECT id FROM credit_note_items WHERE credit_note_id IN (" PLIVON_RESYNC_CREDIT_NOTES ")"},
        Row{"business_session",
            "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND date(business_date) "
            "BETWEEN ? AND ?"},
    };
    for (const auto& row : kQueries) {
        if (row.type == entity_type) return row.query;
    }
    return std::nullopt;
}

#undef PLIVON_RESYNC_BILLS
#undef PLIVON_RESYNC_CREDIT_NOTES

// Guards number(), which does no checking itself. The empty text is refused because it would
// otherwise read as 0, and signs and blanks fail as non-digits.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Expects text that all_digits has accepted. The callers pass at most four characters, so the int
// cannot overflow: "2024" builds up as 2, 20, 202, 2024.
int number(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// "YYYY-MM-DD" at the start of `text` as a calendar day.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
    // Looks at the first ten characters only, so a full datetime can be passed in whole. A caller
    // that wants nothing after the date has to check the length itself.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(number(text.substr(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(number(text.substr(5, 2)))),
                                          std::chrono::day(static_cast<unsigned>(number(text.substr(8, 2))))};
    // Digits alone do not make a day: 2023-02-29 gets this far and is refused here, while
    // 2024-02-29 passes.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

// "HH:MM" or "HH:MM:SS[.f]" (with_seconds) as the time of day.
std::optional<std::chrono::nanoseconds> read_clock(std::string_view text, bool with_seconds) {
    if (text.size() < 5 || text[2] != ':' || !all_digits(text.substr(0, 2)) || !all_digits(text.substr(3, 2))) {
        return std::nullopt;
    }
    const int h = number(text.substr(0, 2));
    const int m = number(text.substr(3, 2));
    // Midnight is written only as "00:00"; "24:00" is refused.
    if (h > 23 || m > 59) return std::nullopt;
    std::chrono::nanoseconds out = std::chrono::hours(h) + std::chrono::minutes(m);
    // In this form the text must end after the minutes: "09:30" is read, "09:30:00" gives nothing.
    if (!with_seconds) return text.size() == 5 ? std::optional(out) : std::nullopt;
    if (text.size() < 8 || text[5] != ':' || !all_digits(text.substr(6, 2))) return std::nullopt;
    const int s = number(text.substr(6, 2));
    // A second of 60, the leap-second notation, is accepted and carries over when added:
    // "23:59:60" becomes 24 hours, which is midnight of the next day once the date is added.
    if (s > 60) return std::nullopt;
    out += std::chrono::seconds(s);
    std::string_view rest = text.substr(8);
    if (rest.empty()) return out;
    // A lone dot fails here too, because all_digits refuses the empty text behind it.
    if (rest.front() != '.' || !all_digits(rest.substr(1))) return std::nullopt;
    rest.remove_prefix(1);
    std::int64_t nanos = 0;
    // Scales the fraction to exactly nine digits: ".25" is padded with zeros to 250000000
    // nanoseconds, and a tenth digit is dropped without rounding.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < rest.size() ? rest[i] - '0' : 0);
    return out + std::chrono::nanoseconds(nanos);
}

// Carries one bound in both forms needed later: `at` for comparing the ends and deriving a
// business date, `text` as the command worded it, for the created_at conditions.
struct Bound {
    SystemTime at;
    std::string text;
};

// A text member: absent when missing, not a text or blank; trimmed.
std::optional<std::string> text_param(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    std::string_view trimmed = base::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::expected<SystemTime, std::string> remote_command_datetime(std::string_view name, std::string_view text) {
    if (auto with_offset = telemetry::parse_log_level_expiry(text)) return *with_offset;
    auto fail = [&] { return std::unexpected(std::string(name) + " is not a datetime: " + std::string(text)); };
    // Sixteen characters is the length of the shortest form accepted without an offset,
    // "YYYY-MM-DDTHH:MM".
    if (text.size() < 16) return fail();
    auto day = read_day(text);
    if (!day || text.size() < 11) return fail();
    const char sep = text[10];
    const std::string_view clock = text.substr(11);
    std::optional<std::chrono::nanoseconds> time;
    // Leaving out the seconds is allowed only after 'T'. "2024-05-01 09:30" goes to the other
    // branch, which requires seconds, and fails there.
    if (sep == 'T' && clock.size() == 5) {
        time = read_clock(clock, false);
    } else if (sep == 'T' || sep == ' ') {
        time = read_clock(clock, true);
    }
    if (!time) return fail();
    // Subtracting the epoch day turns day plus time of day into a plain duration since the epoch.
    // The cast then brings it to the system clock's resolution, cutting finer digits.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(*day + *time - std::chrono::sys_days()));
}

std::expected<std::string, std::string> remote_command_business_date(std::string_view name, std::string_view text) {
    // The length check makes the date the entire text, since read_day alone would accept
    // "2024-05-01T09:30".
    if (text.size() != 10 || !read_day(text)) {
        return std::unexpected(std::string(name) + " must be a date (YYYY-MM-DD): " + std::string(text));
    }
    return std::string(text);
}

std::expected<nlohmann::json, std::string> resync_push(runtime::AppState& state, const nlohmann::json& params) {
    // The pool and the sync trigger are dereferenced without a test, so both must be set in the
    // state before this command is run.
    db::DbPool& pool = *state.pool;

    // 1. The types: the named ones (texts only, as sent) or the sales default.
    std::vector<std::string> names;
    // Only an array replaces the default list. An empty array, or one holding no texts, leaves no
    // names at all: nothing is queued and the command still succeeds, without counts.
    if (params.is_object() && params.contains("entity_types") && params["entity_types"].is_array()) {
        for (const auto& entry : params["entity_types"]) {
            if (entry.is_string()) names.push_back(entry.get<std::string>());
        }
    } else {
        names = {"bill", "order", "order_item", "order_item_addon", "payment"};
    }
    std::vector<ResyncTarget> targets;
    std::vector<std::string> unknown;
    for (const auto& name : names) {
        auto target = resync_table_for_type(name);
        // An unknown name does not fail the command. It is handed back in the result while the
        // other types go ahead.
        if (!target) {
            unknown.push_back(name);
            continue;
        }
        bool seen = false;
        // Compares stored types, so second spellings collapse: ["payment", "bill_payment"] queues
        // the payments once and yields one count.
        for (const auto& t : targets) seen = seen || t.entity_type == target->entity_type;
        if (!seen) targets.push_back(*target);
    }
    bool uses_business_date = false;
    // One such type is enough to require a selected outlet and business. A command for customers
    // alone runs without either.
    for (const auto& t : targets) uses_business_date = uses_business_date || ids_in_date_range(t.entity_type);

    // 3-4. The bounds.
    std::optional<Bound> from_at, to_at;
    std::optional<std::string> from_date, to_date;
    // The pair is a copy, but its slot is a pointer, so the assignment in the loop lands in
    // from_at or to_at. An end that is absent or blank leaves its slot empty, while one that does
    // not parse ends the command.
    for (auto [key, slot] : {std::pair{"from_datetime", &from_at}, std::pair{"to_datetime", &to_at}}) {
        if (auto text = text_param(params, key)) {
            auto at = remote_command_datetime(key, *text);
            if (!at) return std::unexpected(at.error());
            *slot = Bound{*at, *text};
        }
    }
    for (auto [key, slot] : {std::pair{"from_date", &from_date}, std::pair{"to_date", &to_date}}) {
        if (auto text = text_param(params, key)) {
            auto day = remote_command_business_date(key, *text);
            if (!day) return std::unexpected(day.error());
            *slot = *day;
        }
    }
    // Compares instants and not texts, so offsets are taken into account: 10:00+02:00 is before
    // 09:00+00:00. Equal ends are allowed.
    if (from_at && to_at && from_at->at > to_at->at) return std::unexpected("from_datetime is after to_datetime");

    // 5-6. The outlet, business and business dates.
    std::string outlet_id, business_id;
    std::optional<std::string> first = from_date, last = to_date;
    if (uses_business_date) {
        auto outlet = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId);
        if (!outlet) return std::unexpected("No outlet selected on this till");
        auto business = runtime::cloud_state_get(pool, runtime::keys::kSelectedBusinessId);
        if (!business) return std::unexpected("No business selected on this till");
        outlet_id = *outlet;
        business_id = *business;
        for (auto [date, at] : {std::pair{&first, &from_at}, std::pair{&last, &to_at}}) {
            // A date given outright wins over the datetime of the same end. An end with neither
            // stays open.
            if (*date || !*at) continue;
            auto derived = time::current_business_date_pooled(pool, outlet_id, business_id, (*at)->at);
            if (!derived) return std::unexpected("Failed to derive the business date: " + derived.error().text());
            *date = *derived;
        }
        // Dates of the form YYYY-MM-DD sort as text in calendar order, so comparing the strings is
        // enough. The check has to follow the derivation, because one end may come from a date and
        // the other from a datetime.
        if (first && last && *first > *last) {
            return std::unexpected("from (" + *first + ") is after to (" + *last + ")");
        }
    }
    // An open end becomes the lowest or highest date here, so that the queries can keep their
    // fixed four placeholders. The result is still filled from `first` and `last`, so it reports
    // an open end as null.
    const std::string range_start = first.value_or("0000-01-01");
    const std::string range_end = last.value_or("9999-12-31");

    // 9. Customers and venue tables go by when they were created.
    std::vector<std::string> conditions, condition_args;
    // Datetimes take over completely: once either is present, the date bounds are ignored for
    // these types. from_datetime together with to_date therefore sets only a lower limit on
    // created_at.
    if (from_at || to_at) {
        // Conditions and arguments grow in step, so the nth placeholder belongs to the nth
        // argument. Keep the two additions together when adding a condition.
        if (from_at) conditions.emplace_back("created_at >= ?"), condition_args.push_back(from_at->text);
        if (to_at) conditions.emplace_back("created_at <= ?"), condition_args.push_back(to_at->text);
    } else {
        if (from_date) conditions.emplace_back("date(created_at) >= ?"), condition_args.push_back(*from_date);
        if (to_date) conditions.emplace_back("date(created_at) <= ?"), condition_args.push_back(*to_date);
    }

    // 10-12. One transaction.
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    // An immediate transaction takes SQLite's write lock at its start, so no other writer can
    // change the rows between choosing them and queueing them, for any of the types.
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected("Failed to begin resync: " + tx.error().text());
    for (const auto& target : targets) {
        std::expected<std::int64_t, db::DbError> rows = 0;
        db::Connection& conn = tx->conn();
        if (auto query = ids_in_date_range(target.entity_type)) {
            // The arguments follow the placeholder order of the queries: business, outlet, first
            // day, last day.
            rows = outbox::requeue_upserts(conn, target.entity_type, *query, business_id, outlet_id, range_start,
                                           range_end);
        } else {
            // The table name comes from the fixed list above.
            std::string by_creation = "SELECT id FROM " + std::string(target.table);
            // Without conditions no WHERE is added and the whole table is queued. Values are never
            // pasted in, only placeholders.
            for (std::size_t i = 0; i < conditions.size(); ++i)
                by_creation += (i == 0 ? " WHERE " : " AND ") + conditions[i];
            // The bind values are passed as separate arguments, so the call is chosen by their
            // number. At most one condition is added per end, which limits it to 0, 1 or 2.
            switch (condition_args.size()) {
                case 0: rows = outbox::requeue_upserts(conn, target.entity_type, by_creation); break;
                case 1: rows = outbox::requeue_upserts(conn, target.entity_type, by_creation, condition_args[0]); break;
                default:
                    rows = outbox::requeue_upserts(conn, target.entity_type, by_creation, condition_args[0],
                                                   condition_args[1]);
                    break;
            }
        }
        if (!rows) {
            // Dropped unfinished: nothing of this command stays queued.
            return std::unexpected("Failed to insert into pending_sync for " + std::string(target.entity_type) + ": " +
                                   rows.error().text());
        }
        // The key carries the stored type and not the name that was sent, so a second spelling has
        // its count under the type it resolved to.
        result[std::string(target.entity_type) + "_requeued"] = *rows;
    }
    if (auto committed = tx->commit(); !committed) {
        return std::unexpected("Failed to commit resync: " + committed.error().text());
    }

    if (uses_business_date) {
        result["from_business_date"] = first ? nlohmann::ordered_json(*first) : nlohmann::ordered_json(nullptr);
        result["to_business_date"] = last ? nlohmann::ordered_json(*last) : nlohmann::ordered_json(nullptr);
        result["outlet_id"] = outlet_id;
    }
    if (!unknown.empty()) result["unknown_types"] = unknown;

    std::string text;
    // This one text is both logged and parsed back into the reply, so the two cannot differ.
    json::write_value(text, result);
    // Reached only after the commit, so the worker woken next can already see the queued rows.
    log::warn(kResyncTarget, "Resync Push: {}", text);
    (void)state.sync_trigger->try_send();
    return nlohmann::json::parse(text);
}

}  // namespace plivon::sync
