/*
 * Gives each log target as a compile-time string_view over a string literal, so using one
 * allocates nothing and works even during static initialisation. The values form a tree joined by
 * "::", with kRoot at its top and kServer, kSync, kTelemetry and kCommands as inner nodes that are
 * targets too. The tree is only in the text: the order of the declarations carries no meaning. A
 * constant added here belongs in the list behind known_targets() as well, since the filter checks
 * directive names against that list.
 */
#pragma once
// Every log target of the program, in one place. A target names the module
// a line comes from; the log filter (PLIVON_LOG) selects by these names and
// their prefixes, so they stay stable.

#include <string_view>

namespace plivon::log::target {

// The beginning of every other value here, so as a prefix it covers them all. Each literal spells
// the root out again, so changing it here alone would detach it from the rest.
inline constexpr std::string_view kRoot = "plivon_server_lib";
// Two levels below the root; no constant stands for the "db" level between.
inline constexpr std::string_view kDatabase = "plivon_server_lib::db::sqlite";
inline constexpr std::string_view kServer = "plivon_server_lib::server";
inline constexpr std::string_view kRouter = "plivon_server_lib::server::router";
inline constexpr std::string_view kMiddleware = "plivon_server_lib::server::middleware";
inline constexpr std::string_view kState = "plivon_server_lib::server::state";
inline constexpr std::string_view kPermissions = "plivon_server_lib::server::permissions";
inline constexpr std::string_view kBusinessTime = "plivon_server_lib::server::business_time";
inline constexpr std::string_view kClockGuard = "plivon_server_lib::server::clock_guard";
inline constexpr std::string_view kAudit = "plivon_server_lib::server::audit";
// The "handlers" level has no constant of its own. As a prefix it covers this group and also
// handler targets declared further down, such as kCashShifts and kImport.
inline constexpr std::string_view kAuth = "plivon_server_lib::server::handlers::auth";
inline constexpr std::string_view kStaffLoginEvents = "plivon_server_lib::server::handlers::staff_login_events";
inline constexpr std::string_view kItems = "plivon_server_lib::server::handlers::items";
// Not below kItems: "items" and "item_availability" part at the fifth letter.
inline constexpr std::string_view kItemAvailability = "plivon_server_lib::server::handlers::item_availability";
inline constexpr std::string_view kReports = "plivon_server_lib::server::handlers::reports";
inline constexpr std::string_view kBusinessDate = "plivon_server_lib::server::handlers::business_date";
inline constexpr std::string_view kTradingHours = "plivon_server_lib::server::handlers::trading_hours";
inline constexpr std::string_view kAccounting = "plivon_server_lib::server::handlers::accounting";
inline constexpr std::string_view kNotifications = "plivon_server_lib::notifications";
inline constexpr std::string_view kSync = "plivon_server_lib::sync";
inline constexpr std::string_view kStockPull = "plivon_server_lib::sync::stock_pull";
inline constexpr std::string_view kCloudPull = "plivon_server_lib::sync::cloud_pull";
inline constexpr std::string_view kCloudToken = "plivon_server_lib::sync::cloud_token";
inline constexpr std::string_view kDeviceAuth = "plivon_server_lib::sync::device_auth";
inline constexpr std::string_view kTelemetry = "plivon_server_lib::telemetry";
inline constexpr std::string_view kTelemetryQueue = "plivon_server_lib::telemetry::queue";
inline constexpr std::string_view kPanicFile = "plivon_server_lib::telemetry::panic_file";
inline constexpr std::string_view kPrinters = "plivon_server_lib::printers";
inline constexpr std::string_view kCashShifts = "plivon_server_lib::server::handlers::cash_shifts";
// Ends in "sync" but lies below the server's handlers, so kServer is a prefix of it and kSync is
// not.
inline constexpr std::string_view kLiveSocket = "plivon_server_lib::server::handlers::sync";
inline constexpr std::string_view kMdns = "plivon_server_lib::sync::mdns";
inline constexpr std::string_view kBills = "plivon_server_lib::server::handlers::bills";
inline constexpr std::string_view kOrders = "plivon_server_lib::server::handlers::orders";
inline constexpr std::string_view kCreditNotes = "plivon_server_lib::server::handlers::credit_notes";
inline constexpr std::string_view kItemIngredients = "plivon_server_lib::server::handlers::item_ingredients";
inline constexpr std::string_view kImages = "plivon_server_lib::server::handlers::images";
inline constexpr std::string_view kImageServe = "plivon_server_lib::server::handlers::image_serve";
inline constexpr std::string_view kImport = "plivon_server_lib::server::handlers::import";
// Directly below the root, so kServer as a prefix does not cover it, unlike the handlers above.
inline constexpr std::string_view kInventoryDeduction = "plivon_server_lib::inventory_deduction";
inline constexpr std::string_view kBackup = "plivon_server_lib::backup";
inline constexpr std::string_view kTasks = "plivon_server_lib::tasks";
inline constexpr std::string_view kWindow = "plivon_server_lib::window";
inline constexpr std::string_view kBarcodeScanner = "plivon_server_lib::barcode_scanner";
inline constexpr std::string_view kCommands = "plivon_server_lib::commands";
inline constexpr std::string_view kCommandsServer = "plivon_server_lib::commands::server";
inline constexpr std::string_view kCommandsStaff = "plivon_server_lib::commands::staff";
// A sibling of kCommands, not a child of it.
inline constexpr std::string_view kStartupCommands = "plivon_server_lib::startup_commands";
inline constexpr std::string_view kAppRestart = "plivon_server_lib::app_restart";
// Lies below kSync, apart from kBills among the handlers; neither is a prefix of the other.
inline constexpr std::string_view kBillsPull = "plivon_server_lib::sync::bills_pull";
// The text ends in "ws_client", and that is what a directive has to name, not the constant.
inline constexpr std::string_view kCloudSocket = "plivon_server_lib::sync::ws_client";
inline constexpr std::string_view kTelemetryDrain = "plivon_server_lib::telemetry::drain";

}  // namespace plivon::log::target
