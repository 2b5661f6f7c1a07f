-- Item modifiers
CREATE TABLE IF NOT EXISTS item_modifiers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    display_order INTEGER DEFAULT 0,
    active INTEGER DEFAULT 1,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_item_modifiers_business_id ON item_modifiers (business_id);

INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('item_modifiers');
