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

namespace plivon::outbox {

// The entity type of an outbox row, exactly as the push reads it back.
struct Entity {
    // Types the push turns into a payload.
    static constexpr std::string_view kBill = "bill";
    static constexpr std::string_view kItem = "item";
    static constexpr std::string_view kOrder = "order";
    static constexpr std::string_view kOutlet = "outlet";
    static constexpr std::string_view kPayment = "payment";
    static constexpr std::string_view kPrinter = "printer";
    static constexpr std::string_view kSetting = "setting";
    static constexpr std::string_view kCustomer = "customer";
    static constexpr std::string_view kCategory = "category";
    static constexpr std::string_view kOrderItem = "order_item";
    static constexpr std::string_view kItemAddon = "item_addon";
    static constexpr std::string_view kItemStock = "item_stock";
    static constexpr std::string_view kVenueTable = "venue_table";
    static constexpr std::string_view kCreditNote = "credit_note";
    static constexpr std::string_view kItemVariant = "item_variant";
    static constexpr std::string_view kBarcodeScanner = "barcode_scanner";
    static constexpr std::string_view kInventoryLevel = "inventory_level";
    static constexpr std::string_view kOrderItemAddon = "order_item_addon";
    static constexpr std::string_view kBusinessSession = "business_session";
    static constexpr std::string_view kStaffCashShift = "staff_cash_shift";
    static constexpr std::string_view kSupplierReceipt = "supplier_receipt";
    static constexpr std::string_view kCreditNoteItem = "credit_note_item";
    static constexpr std::string_view kStaffLoginEvent = "staff_login_event";
    static constexpr std::string_view kInventoryTransaction = "inventory_transaction";
    static constexpr std::string_view kPettyCashTransaction = "petty_cash_transaction";
    static constexpr std::string_view kItemOutlet = "item_outlet";
    static constexpr std::string_view kAddonOutlet = "addon_outlet";
    static constexpr std::string_view kVariantOutlet = "variant_outlet";
    // Types recorded for the cloud that the push drops with a warning.
    static constexpr std::string_view kRole = "role";
    static constexpr std::string_view kStaffMember = "staff_member";
    static constexpr std::string_view kBillPayment = "bill_payment";
    static constexpr std::string_view kPurchaseOrder = "purchase_order";
    static constexpr std::string_view kSupplier = "supplier";
    static constexpr std::string_view kItemModifier = "item_modifier";
    static constexpr std::string_view kLoyaltyAccount = "loyalty_account";
    static constexpr std::string_view kLoyaltyTransaction = "loyalty_transaction";
    static constexpr std::string_view kCoupon = "coupon";
    static constexpr std::string_view kCouponRedemption = "coupon_redemption";
};

// The kind of change an outbox row records.
struct Op {
    static constexpr std::string_view kUpsert = "upsert";
    static constexpr std::string_view kDelete = "delete";
};

// A failure is returned: the caller fails its own operation and its
// transaction rolls back with the entity change.
std::expected<void, db::DbError> record_sync_operation(db::Connection& conn, std::string_view entity_type,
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
