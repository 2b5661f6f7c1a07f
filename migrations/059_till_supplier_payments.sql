-- Paying a supplier from the till's drawer: the supplier a voucher paid.
ALTER TABLE petty_cash_transactions ADD COLUMN supplier_id TEXT;

-- Suppliers are pulled to cloud-mode tills for picking.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('suppliers');
