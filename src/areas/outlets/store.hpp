#pragma once
// The SQL of outlet, business and settings administration. Every statement
// is bound to the caller's business.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/outlets/records.hpp"
#include "db/connection.hpp"

namespace plivon::outlets::store {

template <typename T>
using DbResult = std::expected<T, db::DbError>;

DbResult<std::vector<OutletRow>> list_outlets(db::Connection& conn, std::string_view business_id);
DbResult<std::optional<OutletRow>> find_outlet(db::Connection& conn, std::string_view id, std::string_view business_id);
DbResult<bool> slug_taken(db::Connection& conn, std::string_view business_id, std::string_view slug);
// `operating_hours` and `settings` as compact JSON text.
DbResult<void> insert_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                             const CreateOutletRequest& body, std::string_view operating_hours,
                             std::string_view settings, std::string_view now);
DbResult<std::int64_t> deactivate_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                         std::string_view now);

DbResult<std::optional<Business>> find_business(db::Connection& conn, std::string_view id);
DbResult<std::int64_t> update_business(db::Connection& conn, std::string_view id, const UpdateBusinessRequest& body,
                                       std::string_view now);

DbResult<std::vector<SettingRow>> list_settings(db::Connection& conn, std::string_view business_id);
DbResult<std::optional<SettingRow>> find_setting(db::Connection& conn, std::string_view business_id,
                                                 std::string_view key);
// Inserts or replaces the value of a key; the row's id.
DbResult<std::string> put_setting(db::Connection& conn, std::string_view business_id, std::string_view key,
                                  std::string_view value, std::string_view now);
DbResult<std::int64_t> delete_setting(db::Connection& conn, std::string_view business_id, std::string_view key);

}  // namespace plivon::outlets::store
