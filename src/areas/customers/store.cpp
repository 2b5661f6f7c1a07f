#include "areas/customers/store.hpp"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/customers/records.hpp"
#include "areas/customers/service.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/read_snapshot.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::customers {

namespace {
constexpr std::string_view kColumns =
    "SELECT id, business_id, name, phone, email, address, created_at, updated_at FROM customers";
}

std::optional<std::string> trigram_query(std::string_view q) {
    // Text that is not UTF-8 may be read as other characters by the index
    // than by LIKE; a NUL ends the text for one of them and not the other.
    if (!base::is_valid_utf8(q) || q.find('\0') != std::string_view::npos) return std::nullopt;
    std::string query;
    std::string run;
    std::size_t characters = 0;
    const auto close_run = [&] {
        if (characters >= 3) {
            if (!query.empty()) query += ' ';
            query += '"';
            for (char ch : run) {
                if (ch == '"') query += '"';
                query += ch;
            }
            query += '"';
        }
        run.clear();
        characters = 0;
    };
    for (char ch : q) {
        if (ch == '%' || ch == '_') {
            close_run();
            continue;
        }
        run += ch;
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++characters;
    }
    close_run();
    if (query.empty()) return std::nullopt;
    return query;
}

namespace {

constexpr std::size_t kSearchLimit = 50;

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Whether byte `c` may stand at a place where the text has `t`, as LIKE
// compares them: ASCII letters in either case, anything else as it is.
bool same_under_like(unsigned char c, unsigned char t) {
    return c == t || (ascii_letter(t) && ascii_upper(c) == ascii_upper(t));
}

bool starts_with_under_like(std::string_view name, std::string_view text) {
    if (name.size() < text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!same_under_like(static_cast<unsigned char>(name[i]), static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The first text, in byte order, that LIKE takes for `text` (the same bytes
// but for the case of its ASCII letters) and that sorts after `name`: where
// the name index goes on looking for names that start with the text. None
// when every such text sorts before `name`.
std::optional<std::string> next_start_after(std::string_view text, std::string_view name) {
    const std::size_t n = text.size();
    const std::size_t k = std::min(n, name.size());
    const auto t = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto x = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    // The rest of the text in its first form (capitals sort first).
    const auto finish = [&](std::string v, std::size_t from) {
        for (std::size_t i = from; i < n; ++i) v.push_back(static_cast<char>(ascii_upper(t(i))));
        return v;
    };
    std::size_t i = 0;
    while (i < k && same_under_like(x(i), t(i))) ++i;
    std::size_t back = i;
    if (i < k) {
        // The name leaves the text's forms at i: a form with a greater byte
        // there, or an earlier place must change.
        const unsigned char upper = ascii_upper(t(i));
        const unsigned char lower = ascii_lower(t(i));
        for (const unsigned char c : {upper, lower}) {
            if (c > x(i) && (c == t(i) || ascii_letter(t(i)))) {
                std::string v(name.substr(0, i));
                v.push_back(static_cast<char>(c));
                return finish(std::move(v), i + 1);
            }
        }
    } else if (k < n) {
        // The name is a start of one of the forms: that form, first.
        return finish(std::string(name.substr(0, k)), k);
    }
    // Every form that shares the name's first `back` bytes sorts before it:
    // the last capital among them becomes small.
    while (back > 0) {
        --back;
        if (ascii_letter(t(back)) && x(back) == ascii_upper(t(back))) {
            std::string v(name.substr(0, back));
            v.push_back(static_cast<char>(ascii_lower(t(back))));
            return finish(std::move(v), back + 1);
        }
    }
    return std::nullopt;
}

struct NameEntry {
    std::int64_t row_id = 0;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(NameEntry, (), (row_id, name))

// A customer with its place among the business's names of the same text
// (the name index's order).
struct FoundCustomer : Customer {
    std::int64_t row_id = 0;
};
BOOST_DESCRIBE_STRUCT(FoundCustomer, (Customer), (row_id))

constexpr std::string_view kFoundColumns =
    "SELECT c.rowid AS row_id, c.id AS id, c.business_id AS business_id, c.name AS name, c.phone AS phone, "
    "c.email AS email, c.address AS address, c.created_at AS created_at, c.updated_at AS updated_at ";

// The live customers of the business whose name starts with `text` (as LIKE
// compares, and `text` holds no wildcard), at most kSearchLimit, by name and
// rowid: read from the name index in its order, which is the search's own,
// jumping over the names that cannot start so; only the rows answered with
// (and removed ones among them) are read whole.
std::expected<std::vector<FoundCustomer>, db::DbError> names_starting_with(db::Connection& conn,
                                                                           std::string_view business_id,
                                                                           std::string_view text) {
    // Names read at a time; a shorter chunk is the business's last.
    constexpr std::int64_t kChunk = 64;
    static constexpr std::string_view kNext =
        "SELECT rowid AS row_id, name FROM customers INDEXED BY idx_customers_name "
        "WHERE business_id = ? AND (name, rowid) > (?, ?) ORDER BY name, rowid LIMIT ?";
    static const std::string kLive = std::string(kFoundColumns) +
                                     "FROM customers c WHERE c.rowid = ? AND c.deleted_at IS NULL";
    constexpr std::int64_t kBeforeAll = std::numeric_limits<std::int64_t>::min();
    std::vector<FoundCustomer> out;
    std::optional<std::string> from = next_start_after(text, "");
    std::int64_t from_row = kBeforeAll;
    while (from) {
        auto entries = conn.query_all<NameEntry>(kNext, business_id, *from, from_row, kChunk);
        if (!entries) return std::unexpected(std::move(entries.error()));
        bool jumped = false;
        for (NameEntry& e : *entries) {
            if (!starts_with_under_like(e.name, text)) {
                from = next_start_after(text, e.name);
                from_row = kBeforeAll;
                jumped = true;
                break;
            }
            auto found = conn.query_one<FoundCustomer>(kLive, e.row_id);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) out.push_back(std::move(**found));
            if (out.size() == kSearchLimit) return out;
            from = std::move(e.name);
            from_row = e.row_id;
        }
        if (!jumped && entries->size() < static_cast<std::size_t>(kChunk)) break;  // past the business's last name
    }
    return out;
}

}  // namespace

std::expected<std::vector<Customer>, db::DbError> search_customers(db::Connection& conn, std::string_view business_id,
                                                                   const CustomerSearchParams& params) {
    // Ties of a name come in the order the name index holds them.
    constexpr std::string_view kOrder = " ORDER BY name ASC, rowid ASC LIMIT 50";
    if (params.phone) {
        std::string sql(kColumns);
        sql += " WHERE business_id = ? AND deleted_at IS NULL AND phone = ?";
        sql += kOrder;
        return conn.query_all<Customer>(sql, business_id, *params.phone);
    }
    if (params.q && !params.q->empty()) {
        // The text is a LIKE pattern as sent: '%' and '_' act as wildcards.
        const std::string pattern = "%" + *params.q + "%";
        const auto match = trigram_query(*params.q);
        if (match && params.q->find_first_of("%_") == std::string::npos) {
            // The names that start with the text, from the name index in the
            // search's order, and the customers that hold it elsewhere (in
            // the name past its first character, or in the phone), from the
            // second trigram index: together every customer LIKE matches,
            // each list already the first 50 of its own; the answer is the
            // first 50 of both.
            const db::ReadSnapshot snapshot(conn);
            auto starting = names_starting_with(conn, business_id, *params.q);
            if (!starting) return std::unexpected(std::move(starting.error()));
            static const std::string kInside =
                std::string(kFoundColumns) +
                "FROM (SELECT rowid AS found FROM customers_search_inner WHERE customers_search_inner MATCH ?) AS m "
                "CROSS JOIN customers c ON c.rowid = m.found "
                "WHERE c.business_id = ? AND c.deleted_at IS NULL AND (c.name LIKE ? OR c.phone LIKE ?) "
                "ORDER BY c.name ASC, c.rowid ASC LIMIT 50";
            auto inside = conn.query_all<FoundCustomer>(kInside, *match, business_id, pattern, pattern);
            if (!inside) return std::unexpected(std::move(inside.error()));
            std::vector<FoundCustomer> all = std::move(*starting);
            for (FoundCustomer& f : *inside) {
                const bool listed = std::any_of(all.begin(), all.end(),
                                                [&](const FoundCustomer& s) { return s.row_id == f.row_id; });
                if (!listed) all.push_back(std::move(f));
            }
            std::sort(all.begin(), all.end(), [](const FoundCustomer& a, const FoundCustomer& b) {
                return a.name != b.name ? a.name < b.name : a.row_id < b.row_id;
            });
            if (all.size() > kSearchLimit) all.resize(kSearchLimit);
            std::vector<Customer> out;
            out.reserve(all.size());
            for (FoundCustomer& f : all) out.push_back(std::move(static_cast<Customer&>(f)));
            return out;
        }
        if (match) {
            // The rows that hold every run of the text, from the trigram
            // index, and of them those that LIKE matches (the index folds the
            // case of letters LIKE does not, and cannot tell where a
            // wildcard stood); the index's rows come first, so the business's
            // other customers are never walked.
            static const std::string kByIndex =
                "SELECT c.id AS id, c.business_id AS business_id, c.name AS name, c.phone AS phone, c.email AS email, "
                "c.address AS address, c.created_at AS created_at, c.updated_at AS updated_at "
                "FROM (SELECT rowid AS found FROM customers_search WHERE customers_search MATCH ?) AS m "
                "CROSS JOIN customers c ON c.rowid = m.found "
                "WHERE c.business_id = ? AND c.deleted_at IS NULL AND (c.name LIKE ? OR c.phone LIKE ?) "
                "ORDER BY c.name ASC, c.rowid ASC LIMIT 50";
            return conn.query_all<Customer>(kByIndex, *match, business_id, pattern, pattern);
        }
        // No run of three characters: the index cannot narrow it down.
        std::string sql(kColumns);
        sql += " WHERE business_id = ? AND deleted_at IS NULL AND (name LIKE ? OR phone LIKE ?)";
        sql += kOrder;
        return conn.query_all<Customer>(sql, business_id, pattern, pattern);
    }
    std::string sql(kColumns);
    sql += " WHERE business_id = ? AND deleted_at IS NULL";
    sql += kOrder;
    return conn.query_all<Customer>(sql, business_id);
}

std::expected<std::optional<Customer>, db::DbError> find_live_by_phone(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view phone) {
    return conn.query_one<Customer>(
        std::string(kColumns) + " WHERE business_id = ? AND phone = ? AND deleted_at IS NULL", business_id, phone);
}

std::expected<std::optional<Customer>, db::DbError> find_customer(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id) {
    return conn.query_one<Customer>(std::string(kColumns) + " WHERE id = ? AND business_id = ?", id, business_id);
}

std::expected<std::optional<bool>, db::DbError> customer_in_business(db::Connection& conn, std::string_view business_id,
                                                                     std::string_view id) {
    return conn.query_one<bool>("SELECT business_id = ? FROM customers WHERE id = ?", business_id, id);
}

std::expected<std::optional<std::optional<std::string>>, db::DbError> stored_phone(db::Connection& conn,
                                                                                   std::string_view business_id,
                                                                                   std::string_view id) {
    return conn.query_one<std::optional<std::string>>("SELECT phone FROM customers WHERE id = ? AND business_id = ?",
                                                      id, business_id);
}

std::expected<void, db::DbError> insert_customer(db::Connection& conn, std::string_view id,
                                                 std::string_view business_id, const CreateCustomerRequest& body,
                                                 std::string_view now) {
    auto done = conn.execute(
        "INSERT INTO customers (id, business_id, name, phone, email, address, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, body.name, body.phone, body.email, body.address, now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<std::int64_t, db::DbError> replace_customer(db::Connection& conn, std::string_view business_id,
                                                          std::string_view id, const CreateCustomerRequest& body,
                                                          std::string_view now) {
    return conn.execute(
        "UPDATE customers SET name = ?, phone = ?, email = ?, address = ?, updated_at = ?"
        " WHERE id = ? AND business_id = ?",
        body.name, body.phone, body.email, body.address, now, id, business_id);
}

std::expected<std::int64_t, db::DbError> mark_customer_deleted(db::Connection& conn, std::string_view business_id,
                                                               std::string_view id, std::string_view now) {
    return conn.execute("UPDATE customers SET deleted_at = ?, updated_at = ? WHERE id = ? AND business_id = ?", now,
                        now, id, business_id);
}

}  // namespace plivon::customers

namespace plivon::customers {

std::expected<outbox::Merged, db::DbError> merge_cloud_customer(db::Connection& conn, const CloudCustomer& r,
                                                                outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // The whole row as the snapshot has it, updated in place: a replace
        // deletes the old row without its delete triggers, and the search
        // index would keep it.
        static const auto replace = common::replace_upsert<CloudCustomer>({.table = "customers"});
        return common::replace_guarded(conn, "customers", r.id.value_or(""), r.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, r); });
    }
    static const auto newer = common::newer_upsert<CloudCustomer>(
        {.table = "customers", .tail = common::pulled_row_wins("customers")});
    return common::newer_merged(conn, "customers", r.id, r.business_id, common::upsert_row(conn, newer, r));
}

}  // namespace plivon::customers
