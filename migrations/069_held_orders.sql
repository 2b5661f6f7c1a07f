-- Held orders (the till's Hold button) live on the server so the stock check
-- can count them. Local to this till, never synced. All times are RFC 3339 UTC
-- with milliseconds written by this server, so keeps_stock_until compares
-- correctly as text.
CREATE TABLE IF NOT EXISTS held_orders (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    customer_id TEXT,
    customer_name TEXT NOT NULL,
    cart TEXT NOT NULL,
    held_by TEXT,
    held_by_name TEXT,
    held_at TEXT NOT NULL,
    keeps_stock_until TEXT NOT NULL,
    released_at TEXT,
    released_by TEXT,
    released_by_name TEXT,
    business_date TEXT,
    resumed_at TEXT,
    resumed_by TEXT,
    resume_key TEXT,
    resume_short TEXT
);

CREATE INDEX IF NOT EXISTS idx_held_orders_outlet ON held_orders (business_id, outlet_id);

-- What each held order takes off the shelf, one row per item.
CREATE TABLE IF NOT EXISTS held_order_items (
    held_order_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    quantity REAL NOT NULL,
    FOREIGN KEY (held_order_id) REFERENCES held_orders(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_held_order_items_order ON held_order_items (held_order_id);
