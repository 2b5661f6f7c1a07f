-- Barcode scanners of an outlet
CREATE TABLE IF NOT EXISTS barcode_scanners (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    name TEXT NOT NULL,
    connection_type TEXT NOT NULL DEFAULT 'keyboard_emulation',
    address TEXT NOT NULL DEFAULT '',
    cooldown_ms INTEGER NOT NULL DEFAULT 1500,
    auto_add INTEGER NOT NULL DEFAULT 1,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT,
    updated_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id) ON DELETE CASCADE,
    FOREIGN KEY (outlet_id) REFERENCES outlets(id) ON DELETE CASCADE
);
