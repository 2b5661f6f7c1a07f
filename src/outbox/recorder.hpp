#pragma once
// The outbox recorder. Every writer that changes an entity the cloud must
// learn about records it here, in its own transaction, right after writing
// the entity. One row per entity: recording again replaces the row, takes
// the newest operation and time, and makes a backing-off row eligible again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "outbox/entities.hpp"

namespace plivon::outbox {

// The entity type of an outbox row, exactly as the push reads it back. Each
// is checked, when it compiles, against the table of synced entities
// (outbox/entities.hpp), which says what the push does with it.
struct Entity {
    // Types the push turns into a payload.
    static constexpr std::string_view kBill = sent_type("bill");
    static constexpr std::string_view kItem = sent_type("item");
    static constexpr std::string_view kOrder = sent_type("order");
    static constexpr std::string_view kOutlet = sent_type("outlet");
    static constexpr std::string_view kPayment = sent_type("payment");
    static constexpr std::string_view kBillPayment = sent_type("bill_payment");
    static constexpr std::string_view kPrinter = sent_type("printer");
    static constexpr std::string_view kSetting = sent_type("setting");
    static constexpr std::string_view kCustomer = sent_type("customer");
    static constexpr std::string_view kCategory = sent_type("category");
    static constexpr std::string_view kOrderItem = sent_type("order_item");
    static constexpr std::string_view kItemAddon = sent_type("item_addon");
    static constexpr std::string_view kItemStock = sent_type("item_stock");
    static constexpr std::string_view kVenueTable = sent_type("venue_table");
    static constexpr std::string_view kCreditNote = sent_type("credit_note");
    static constexpr std::string_view kItemVariant = sent_type("item_variant");
    static constexpr std::string_view kBarcodeScanner = sent_type("barcode_scanner");
    static constexpr std::string_view kInventoryLevel = sent_type("inventory_level");
    static constexpr std::string_view kOrderItemAddon = sent_type("order_item_addon");
    static constexpr std::string_view kBusinessSession = sent_type("business_session");
    static constexpr std::string_view kStaffCashShift = sent_type("staff_cash_shift");
    static constexpr std::string_view kSupplierReceipt = sent_type("supplier_receipt");
    static constexpr std::string_view kCreditNoteItem = sent_type("credit_note_item");
    static constexpr std::string_view kStaffLoginEvent = sent_type("staff_login_event");
    static constexpr std::string_view kInventoryTransaction = sent_type("inventory_transaction");
    static constexpr std::string_view kPettyCashTransaction = sent_type("petty_cash_transaction");
    static constexpr std::string_view kItemOutlet = sent_type("item_outlet");
    static constexpr std::string_view kAddonOutlet = sent_type("addon_outlet");
    static constexpr std::string_view kVariantOutlet = sent_type("variant_outlet");
    // Types recorded for the cloud that the push drops with a warning.
    static constexpr std::string_view kRole = dropped_type("role");
    static constexpr std::string_view kStaffMember = dropped_type("staff_member");
    static constexpr std::string_view kPurchaseOrder = dropped_type("purchase_order");
    static constexpr std::string_view kPurchaseOrderPayment = dropped_type("purchase_order_payment");
    static constexpr std::string_view kSupplier = dropped_type("supplier");
    static constexpr std::string_view kItemModifier = dropped_type("item_modifier");
    static constexpr std::string_view kItemIngredient = dropped_type("item_ingredient");
    static constexpr std::string_view kLoyaltyAccount = dropped_type("loyalty_account");
    static constexpr std::string_view kLoyaltyTransaction = dropped_type("loyalty_transaction");
    static constexpr std::string_view kCoupon = dropped_type("coupon");
    static constexpr std::string_view kCouponRedemption = dropped_type("coupon_redemption");
};

// The kind of change an outbox row records.
struct Op {
    static constexpr std::string_view kUpsert = "upsert";
    static constexpr std::string_view kDelete = "delete";
};

// A failure is returned: the caller fails its own operation and its
// transaction rolls back with the entity change.
// The type is checked against the table of synced entities when the writer
// compiles.
std::expected<void, db::DbError> record_sync_operation(db::Connection& conn, EntityType entity_type,
                                                       std::string_view entity_id, std::string_view operation);

// One line of the worker's outbox snapshot:
// "  - <op> <type> <id> (queued <time>)[, retry after <t>][ — <error>]".
struct OutboxSnapshotRow {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    std::optional<std::string> last_error;
    std::optional<std::string> next_attempt_at;
};
std::string stuck_item_line(const OutboxSnapshotRow& row);

// "<op> <type> (<first 8 characters of the id>)".
std::string push_item_label(std::string_view entity_type, std::string_view entity_id, std::string_view operation);

}  // namespace plivon::outbox
