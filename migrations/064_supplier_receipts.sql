-- One supplier's delivery entered on the receiving screen. Its stock movements
-- point at it with reference_type 'supplier_receipt'. slip_total is the total
-- on the supplier's slip, which can differ from the sum of the lines.
CREATE TABLE supplier_receipts (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    supplier_id TEXT NOT NULL,
    business_date TEXT NOT NULL,
    slip_total REAL NOT NULL,
    petty_cash_transaction_id TEXT,
    entered_by TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_supplier_receipts_outlet_date ON supplier_receipts (outlet_id, business_date);

-- price_changed is 1 when the movement's price differs from the supplier's
-- cost price for the item, a change for an owner to approve.
ALTER TABLE inventory_transactions ADD COLUMN supplier_id TEXT;
ALTER TABLE inventory_transactions ADD COLUMN entered_by TEXT;
ALTER TABLE inventory_transactions ADD COLUMN price_changed INTEGER NOT NULL DEFAULT 0;
