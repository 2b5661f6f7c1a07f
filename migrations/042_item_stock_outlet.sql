-- An item's availability ("finished") is a matter of the outlet, not of the
-- whole business: keyed by business, item and date, one outlet marking an item
-- finished hid it in every outlet. A NULL outlet_id means every outlet of the
-- business, which is how the rows from before this change are read.
CREATE TABLE item_stock_new (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    item_id TEXT NOT NULL,
    date TEXT NOT NULL,
    in_stock INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE
);

INSERT INTO item_stock_new (id, business_id, outlet_id, item_id, date, in_stock, created_at, updated_at)
SELECT id, business_id, NULL, item_id, date, in_stock, created_at, updated_at
FROM item_stock;

DROP TABLE item_stock;

ALTER TABLE item_stock_new RENAME TO item_stock;

-- A unique index treats NULLs as distinct, so the outlet rows and the
-- business-wide rows each get their own partial unique index.
CREATE UNIQUE INDEX idx_item_stock_outlet_item_date ON item_stock (business_id, outlet_id, item_id, date) WHERE outlet_id IS NOT NULL;
CREATE UNIQUE INDEX idx_item_stock_business_item_date ON item_stock (business_id, item_id, date) WHERE outlet_id IS NULL;

-- Availability reads, per item, the latest row at or before the business date.
CREATE INDEX idx_item_stock_lookup ON item_stock (business_id, outlet_id, item_id, date DESC);

INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('item_stock');
