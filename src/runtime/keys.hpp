#pragma once
// The keys of the two key-value stores. Every piece of code names a key
// through these constants.

#include <string_view>

namespace plivon::runtime::keys {

// cloud_sync_state
inline constexpr std::string_view jwt_secret = "jwt_secret";
inline constexpr std::string_view cloud_auth_token = "cloud_auth_token";
inline constexpr std::string_view app_mode = "app_mode";
inline constexpr std::string_view selected_business_id = "selected_business_id";
inline constexpr std::string_view selected_outlet_id = "selected_outlet_id";
inline constexpr std::string_view clock_skew_seconds = "clock_skew_seconds";
inline constexpr std::string_view clock_skew_server_at = "clock_skew_server_at";
inline constexpr std::string_view last_pull_sequence = "last_pull_sequence";
inline constexpr std::string_view last_pull_at = "last_pull_at";
inline constexpr std::string_view stock_cursor_outlet_id = "stock_cursor_outlet_id";
inline constexpr std::string_view stock_cursor_since = "stock_cursor_since";
inline constexpr std::string_view notifications_last_evaluated_at = "notifications_last_evaluated_at";
inline constexpr std::string_view switch_drain_token = "switch_drain_token";
inline constexpr std::string_view queue_business_id = "queue_business_id";
inline constexpr std::string_view workspace_id = "workspace_id";
inline constexpr std::string_view device_install_id = "device_install_id";
inline constexpr std::string_view device_id = "device_id";
inline constexpr std::string_view device_secret = "device_secret";
inline constexpr std::string_view device_business_id = "device_business_id";
inline constexpr std::string_view device_paired_cloud_api_url = "device_paired_cloud_api_url";
inline constexpr std::string_view device_reapproval_needed = "device_reapproval_needed";
inline constexpr std::string_view device_retiring = "device_retiring";
inline constexpr std::string_view device_token_retry_after = "device_token_retry_after";
inline constexpr std::string_view device_token_expired_retry_after = "device_token_expired_retry_after";
inline constexpr std::string_view device_migration_retry_after = "device_migration_retry_after";
inline constexpr std::string_view pairing_device_code = "pairing_device_code";
inline constexpr std::string_view pairing_secret = "pairing_secret";
inline constexpr std::string_view pairing_start_seq = "pairing_start_seq";
inline constexpr std::string_view backup_enabled = "backup_enabled";
inline constexpr std::string_view backup_folder = "backup_folder";
inline constexpr std::string_view backup_daily_retain = "backup_daily_retain";
inline constexpr std::string_view backup_weekly_retain = "backup_weekly_retain";
inline constexpr std::string_view backup_preferred_time = "backup_preferred_time";
inline constexpr std::string_view last_backup_at = "last_backup_at";
inline constexpr std::string_view last_weekly_backup_date = "last_weekly_backup_date";

// app_settings
inline constexpr std::string_view is_deauthorized = "is_deauthorized";
inline constexpr std::string_view local_counter_id = "local_counter_id";
inline constexpr std::string_view local_counter_prefix = "local_counter_prefix";
inline constexpr std::string_view outlets_refreshed_for_version = "outlets_refreshed_for_version";
inline constexpr std::string_view clock_guard_override = "clock_guard_override";
inline constexpr std::string_view device_log_level_override = "device_log_level_override";
inline constexpr std::string_view device_log_level_expires_at = "device_log_level_expires_at";
// Followed by a remote command's id.
inline constexpr std::string_view command_executed_prefix = "command_executed:";

}  // namespace plivon::runtime::keys
