/*
 * Gives the stored row keys as compile-time constants, grouped by the table that holds them. The
 * type is the same for both groups, so the compiler won't catch a key passed to the other table's
 * functions: such a read simply finds no row there. The text of a constant is what existing
 * databases hold, so changing it leaves the old row behind under the old key. The last constant is
 * a prefix and not a whole key: with the id "42" it forms "command_executed:42".
 */
#pragma once
// The keys of the two key-value stores. Every piece of code names a key
// through these constants.

#include <string_view>

namespace plivon::runtime::keys {

// cloud_sync_state
inline constexpr std::string_view kJwtSecret = "jwt_secret";
inline constexpr std::string_view kCloudAuthToken = "cloud_auth_token";
inline constexpr std::string_view kAppMode = "app_mode";
inline constexpr std::string_view kSelectedBusinessId = "selected_business_id";
// Read through selected_outlet, which treats an empty value like a missing row.
inline constexpr std::string_view kSelectedOutletId = "selected_outlet_id";
// The functions of kv.cpp store and return text, so a number kept under a key is formatted by its
// writer and parsed by its reader.
inline constexpr std::string_view kClockSkewSeconds = "clock_skew_seconds";
inline constexpr std::string_view kClockSkewServerAt = "clock_skew_server_at";
inline constexpr std::string_view kLastPullSequence = "last_pull_sequence";
inline constexpr std::string_view kLastPullAt = "last_pull_at";
// This key and the next can be read together with cloud_state_read_keys; two single reads could
// fall on either side of a write.
inline constexpr std::string_view kStockCursorOutletId = "stock_cursor_outlet_id";
inline constexpr std::string_view kStockCursorSince = "stock_cursor_since";
inline constexpr std::string_view kNotificationsLastEvaluatedAt = "notifications_last_evaluated_at";
inline constexpr std::string_view kSwitchDrainToken = "switch_drain_token";
inline constexpr std::string_view kQueueBusinessId = "queue_business_id";
inline constexpr std::string_view kWorkspaceId = "workspace_id";
inline constexpr std::string_view kDeviceInstallId = "device_install_id";
inline constexpr std::string_view kDeviceId = "device_id";
inline constexpr std::string_view kDeviceSecret = "device_secret";
inline constexpr std::string_view kDeviceBusinessId = "device_business_id";
inline constexpr std::string_view kDevicePairedCloudApiUrl = "device_paired_cloud_api_url";
inline constexpr std::string_view kDeviceReapprovalNeeded = "device_reapproval_needed";
inline constexpr std::string_view kDeviceRetiring = "device_retiring";
// The three retry keys are separate rows, so writing or deleting one leaves the other two as they
// are.
inline constexpr std::string_view kDeviceTokenRetryAfter = "device_token_retry_after";
inline constexpr std::string_view kDeviceTokenExpiredRetryAfter = "device_token_expired_retry_after";
inline constexpr std::string_view kDeviceMigrationRetryAfter = "device_migration_retry_after";
inline constexpr std::string_view kPairingDeviceCode = "pairing_device_code";
inline constexpr std::string_view kPairingSecret = "pairing_secret";
inline constexpr std::string_view kPairingStartSeq = "pairing_start_seq";
inline constexpr std::string_view kPairingApproved = "pairing_approved";
// The read functions supply no default for a key without a row, so the reader of a setting brings
// its own.
inline constexpr std::string_view kBackupEnabled = "backup_enabled";
inline constexpr std::string_view kBackupFolder = "backup_folder";
inline constexpr std::string_view kBackupDailyRetain = "backup_daily_retain";
inline constexpr std::string_view kBackupWeeklyRetain = "backup_weekly_retain";
inline constexpr std::string_view kBackupPreferredTime = "backup_preferred_time";
inline constexpr std::string_view kLastBackupAt = "last_backup_at";
inline constexpr std::string_view kLastWeeklyBackupDate = "last_weekly_backup_date";

// app_settings
inline constexpr std::string_view kIsDeauthorized = "is_deauthorized";
inline constexpr std::string_view kLocalCounterId = "local_counter_id";
inline constexpr std::string_view kLocalCounterPrefix = "local_counter_prefix";
inline constexpr std::string_view kOutletsRefreshedForVersion = "outlets_refreshed_for_version";
inline constexpr std::string_view kClockGuardOverride = "clock_guard_override";
// The level and its expiry are two rows: deleting one leaves the other, and only a shared
// transaction changes both as one.
inline constexpr std::string_view kDeviceLogLevelOverride = "device_log_level_override";
inline constexpr std::string_view kDeviceLogLevelExpiresAt = "device_log_level_expires_at";
// Followed by a remote command's id.
inline constexpr std::string_view kCommandExecutedPrefix = "command_executed:";

}  // namespace plivon::runtime::keys
