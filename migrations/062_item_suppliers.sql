-- Which suppliers deliver which items. Owned by the cloud and pulled read-only.
-- item_id and supplier_id carry references so a mapping that arrives before
-- its parent fails and waits; outlet_id carries none, as a till that changes
-- outlet may hold rows for an outlet it no longer has. NULL outlet_id means
-- every outlet.
CREATE TABLE item_suppliers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    supplier_id TEXT NOT NULL,
    outlet_id TEXT,
    cost_price REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT,
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE,
    FOREIGN KEY (supplier_id) REFERENCES suppliers(id) ON DELETE CASCADE
);

CREATE INDEX idx_item_suppliers_item ON item_suppliers (item_id);
CREATE INDEX idx_item_suppliers_supplier ON item_suppliers (supplier_id);

INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('item_suppliers');
