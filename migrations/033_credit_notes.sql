-- Prefix of the outlet's credit-note numbers.
ALTER TABLE outlets ADD COLUMN credit_note_prefix TEXT;

-- Credit notes against paid bills
CREATE TABLE IF NOT EXISTS credit_notes (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    bill_id TEXT NOT NULL,
    credit_note_number TEXT NOT NULL,
    subtotal REAL NOT NULL DEFAULT 0,
    discount_amount REAL NOT NULL DEFAULT 0,
    total_tax_amount REAL NOT NULL DEFAULT 0,
    cgst_amount REAL NOT NULL DEFAULT 0,
    sgst_amount REAL NOT NULL DEFAULT 0,
    total_amount REAL NOT NULL DEFAULT 0,
    round_off_amount REAL NOT NULL DEFAULT 0,
    reason TEXT NOT NULL,
    refund_type TEXT NOT NULL CHECK (refund_type IN ('cash', 'upi', 'card', 'store_credit', 'exchange')),
    status TEXT NOT NULL DEFAULT 'issued' CHECK (status IN ('issued', 'voided')),
    created_by_staff_id TEXT,
    business_date TEXT NOT NULL,
    session_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    UNIQUE (business_id, credit_note_number),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id),
    FOREIGN KEY (bill_id) REFERENCES bills(id),
    FOREIGN KEY (session_id) REFERENCES business_sessions(id)
);

-- Credit note lines
CREATE TABLE IF NOT EXISTS credit_note_items (
    id TEXT PRIMARY KEY,
    credit_note_id TEXT NOT NULL,
    business_id TEXT NOT NULL,
    item_id TEXT,
    variant_id TEXT,
    item_name TEXT NOT NULL,
    variant_name TEXT,
    quantity REAL NOT NULL CHECK (quantity > 0),
    unit_price REAL NOT NULL,
    item_total REAL NOT NULL,
    tax_rate REAL NOT NULL DEFAULT 0,
    cgst_amount REAL NOT NULL DEFAULT 0,
    sgst_amount REAL NOT NULL DEFAULT 0,
    hsn_code TEXT,
    unit TEXT NOT NULL DEFAULT 'pcs',
    unit_mrp REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (credit_note_id) REFERENCES credit_notes(id) ON DELETE CASCADE,
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);
