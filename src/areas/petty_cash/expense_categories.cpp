// Expense categories: the kinds of expense a drawer pays for. A standalone
// till keeps the list itself; on any other till it is the cloud's list,
// mirrored by the pull, and only read here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/petty_cash/store.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::petty_cash {
namespace {

using common::Error;

constexpr std::string_view kCloudOwned =
    "Expense categories are managed in the cloud admin; this till receives them on sync";
constexpr std::string_view kNameRequired = "Name is required";
constexpr std::string_view kNameLength = "Name must be 1 to 100 characters";
constexpr std::string_view kLedgerAccount = "Ledger accounts are set in the cloud admin, not on a standalone till";
constexpr std::string_view kNameTaken = "An expense category with this name already exists";
constexpr std::string_view kNotFound = "Expense category not found";
// Counted in UTF-8 characters, not bytes, and after trimming.
constexpr std::size_t kMaxNameChars = 100;

// What a business that never had a category starts with, in list order.
constexpr std::string_view kDefaultCategories[] = {"Food & Tea", "Others"};

// Creating, updating and deleting all call this first, before they look at the input, so a till
// that mirrors the cloud gives this refusal whatever the request holds.
std::expected<void, Error> require_standalone(const runtime::AppState& state) {
    if (!is_standalone_mode(state)) return std::unexpected(Error::conflict(kCloudOwned));
    return {};
}

// The trimmed name, absent when none was given and none is required.
std::expected<std::optional<std::string>, Error> validate_category_name(const std::optional<std::string>& name,
                                                                        bool required) {
    if (!name) {
        if (required) return std::unexpected(Error::invalid(kNameRequired));
        // Success with an empty optional means that no name was given. Callers must keep it apart
        // from the error case, which is why the result has two layers.
        return std::optional<std::string>();
    }
    const std::string_view trimmed = base::trim_white_space(*name);
    const std::size_t chars = base::utf8_char_count(trimmed);
    // A name of spaces alone trims to 0 characters and is refused even where the name is optional.
    // A name of 100 characters passes and one of 101 fails, however many bytes they take.
    if (chars == 0 || chars > kMaxNameChars) return std::unexpected(Error::invalid(kNameLength));
    return std::optional<std::string>(std::string(trimmed));
}

// A standalone till has no ledger: a code is refused unless it is blank.
std::expected<void, Error> reject_ledger_account(const std::optional<std::string>& account_code) {
    // A code is refused with a message, so the user is not left believing it was stored. A text of
    // blanks counts as no code and passes.
    if (account_code && !base::trim_white_space(*account_code).empty())
        return std::unexpected(Error::invalid(kLedgerAccount));
    return {};
}

// The excluded id is the category being renamed, which must not collide with itself; a new
// category passes none.
std::expected<void, Error> refuse_taken_name(db::Connection& conn, std::string_view business_id, std::string_view name,
                                             const std::optional<std::string>& excluded_id) {
    auto taken = store::category_name_taken(conn, business_id, name, excluded_id);
    if (!taken) return std::unexpected(Error::database(taken.error()));
    if (*taken) return std::unexpected(Error::conflict(kNameTaken));
    return {};
}

// Both defaults or neither, and only ever once: deleted categories still
// count, so a business that deleted them all keeps an empty list.
std::expected<void, Error> seed_expense_categories(runtime::AppState& state, std::string_view business_id) {
    // An immediate transaction takes SQLite's write lock before the count. If two requests list an
    // empty business at once, the second cannot begin until the first has finished, then counts 2
    // and writes nothing. With a count made outside the lock, both could see 0 and seed twice.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto existing = store::count_categories_ever(tx->conn(), business_id);
    if (!existing) return std::unexpected(Error::database(existing.error()));
    if (*existing > 0) return {};  // dropped: rolled back, nothing written
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    std::int64_t order = 0;
    for (std::string_view name : kDefaultCategories) {
        // The increment comes before the use, so "Food & Tea" gets order 1 and "Others" gets 2. A
        // failure on either leaves before the commit, so neither is kept.
        if (auto r = store::insert_category(tx->conn(), base::new_uuid_v4(), business_id, name, ++order, now); !r)
            return std::unexpected(Error::database(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    return {};
}

}  // namespace

// Any mode other than "local" counts as cloud-managed, so a new mode would be read-only for
// categories until it is added here.
bool is_standalone_mode(const runtime::AppState& state) { return state.get_app_mode() == "local"; }

// Listing can write: on a standalone till the defaults are seeded first. The seeding commits
// before the read starts, so the very first list already shows them. If the seeding fails, the
// list fails with it.
std::expected<std::vector<ExpenseCategory>, Error> list_expense_categories(runtime::AppState& state,
                                                                           const access::Claims& caller) {
    if (is_standalone_mode(state)) {
        if (auto seeded = seed_expense_categories(state, caller.business_id); !seeded)
            return std::unexpected(std::move(seeded.error()));
    }
    return db::run_on_connection(*state.pool, Error::database,
                                 [&](db::Connection& conn) -> std::expected<std::vector<ExpenseCategory>, Error> {
                                     auto live = store::live_categories(conn, caller.business_id);
                                     if (!live) return std::unexpected(Error::database(live.error()));
                                     return std::move(*live);
                                 });
}

// Input is checked before any connection is taken. The name check, the insert and the read back
// then run on one connection in a single transaction.
std::expected<ExpenseCategory, Error> create_expense_category(runtime::AppState& state, const access::Claims& caller,
                                                              const ExpenseCategoryRequest& request) {
    if (auto ok = require_standalone(state); !ok) return std::unexpected(std::move(ok.error()));
    auto name = validate_category_name(request.name, true);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto ok = reject_ledger_account(request.account_code); !ok) return std::unexpected(std::move(ok.error()));

    return db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<ExpenseCategory, Error> {
            // The outer layer of name was checked above, and the inner one holds a value because
            // the name was required; both can be dereferenced here.
            if (auto ok = refuse_taken_name(conn, caller.business_id, **name, std::nullopt); !ok)
                return std::unexpected(std::move(ok.error()));
            std::int64_t order = 0;
            if (request.display_order) {
                // An order from the request is taken as it is, without a check for range or for
                // another category at the same place.
                order = *request.display_order;
            } else {
                auto next = store::next_display_order(conn, caller.business_id);
                if (!next) return std::unexpected(Error::database(next.error()));
                order = *next;
            }
            const std::string id = base::new_uuid_v4();
            const std::string now = base::format_rfc3339_millis(state.clock.now());
            if (auto r = store::insert_category(conn, id, caller.business_id, **name, order, now); !r)
                return std::unexpected(Error::database(r.error()));
            // The reply is read back from the table, so it shows what was stored, including
            // columns this function did not set.
            auto made = store::category(conn, id, caller.business_id);
            if (!made) return std::unexpected(Error::database(made.error()));
            if (!*made) return std::unexpected(Error::internal("Category vanished after insert"));
            return std::move(**made);
        });
}

// A request without a name is valid here: the name check is skipped and an empty optional goes on
// to the store.
std::expected<ExpenseCategory, Error> update_expense_category(runtime::AppState& state, const access::Claims& caller,
                                                              std::string_view id,
                                                              const ExpenseCategoryRequest& request) {
    if (auto ok = require_standalone(state); !ok) return std::unexpected(std::move(ok.error()));
    auto name = validate_category_name(request.name, false);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto ok = reject_ledger_account(request.account_code); !ok) return std::unexpected(std::move(ok.error()));

    return db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<ExpenseCategory, Error> {
            auto current = store::category(conn, id, caller.business_id);
            if (!current) return std::unexpected(Error::database(current.error()));
            // The lookup can return a deleted category, so deleted_at is tested as well; a deleted
            // one is answered like an unknown id and cannot be edited.
            if (!*current || (*current)->deleted_at) return std::unexpected(Error::not_found(kNotFound));
            if (*name) {
            // The category itself may keep its name in another letter case.
                if (auto ok = refuse_taken_name(conn, caller.business_id, **name, std::string(id)); !ok)
                    return std::unexpected(std::move(ok.error()));
            }
            const std::string now = base::format_rfc3339_millis(state.clock.now());
            // The trimmed name is passed on, not the request's own text, so what is stored is what
            // was checked for length and for duplicates.
            if (auto r = store::update_category(conn, id, caller.business_id, *name, request.display_order, now); !r)
                return std::unexpected(Error::database(r.error()));
            // Read again because the row fetched at the start still holds the values from before
            // the update.
            auto updated = store::category(conn, id, caller.business_id);
            if (!updated) return std::unexpected(Error::database(updated.error()));
            if (!*updated) return std::unexpected(Error::not_found(kNotFound));
            return std::move(**updated);
        });
}

// Needs no lookup first: the number of rows changed tells whether there was a category to delete.
// The business is part of the call, so another business's category is answered as not found.
std::expected<void, Error> delete_expense_category(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view id) {
    if (auto ok = require_standalone(state); !ok) return std::unexpected(std::move(ok.error()));
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    return db::run_in_transaction(*state.pool, Error::database,
                                  [&](db::Connection& conn) -> std::expected<void, Error> {
                                      auto n = store::delete_category(conn, id, caller.business_id, now);
                                      if (!n) return std::unexpected(Error::database(n.error()));
                                      if (*n == 0) return std::unexpected(Error::not_found(kNotFound));
                                      return {};
                                  });
}

}  // namespace plivon::petty_cash
