-- SQLite makes no index for a declared reference; these lookups scanned whole
-- tables at a cost that grew with every bill taken.
CREATE INDEX IF NOT EXISTS idx_order_items_order ON order_items (order_id);
CREATE INDEX IF NOT EXISTS idx_order_item_addons_item ON order_item_addons (order_item_id);
CREATE INDEX IF NOT EXISTS idx_bill_payments_bill ON bill_payments (bill_id);
CREATE INDEX IF NOT EXISTS idx_bills_outlet_number ON bills (outlet_id, bill_number);
-- The bill list filters on the expression date(business_date).
CREATE INDEX IF NOT EXISTS idx_bills_business_date ON bills (business_id, date(business_date));
CREATE INDEX IF NOT EXISTS idx_bills_table_status ON bills (business_id, table_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_inventory_txn_reference ON inventory_transactions (reference_type, reference_id, transaction_type);

ANALYZE;
