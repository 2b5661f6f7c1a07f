-- Expense categories: a read-only mirror of the cloud's list in cloud mode,
-- kept by this till in standalone mode. No unique index on name: in cloud mode
-- the cloud owns uniqueness, and two categories swapping names arrive as two
-- upserts, which a unique index would break half-way.
CREATE TABLE IF NOT EXISTS expense_categories (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    account_code TEXT,
    display_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_expense_categories_business ON expense_categories (business_id, deleted_at);

-- The category a voucher was picked from; the category text keeps its name.
ALTER TABLE petty_cash_transactions ADD COLUMN category_id TEXT;

INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('expense_categories');
