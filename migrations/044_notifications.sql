-- Local mirror of the cloud's notifications, with the same columns and
-- meanings. Rows are stored, not derived on reading; a row is never deleted.
-- No text is stored: the dashboard renders type and params itself.
CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    type TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'info',
    dedupe_key TEXT NOT NULL,
    params TEXT NOT NULL DEFAULT '{}',
    subject_type TEXT,
    subject_id TEXT,
    link TEXT,
    required_perm TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    resolved_at TEXT,
    read_at TEXT,
    read_by TEXT,
    dismissed_at TEXT,
    dismissed_by TEXT
);

-- One live row per condition and business; the condition may come back once
-- its row was resolved or dismissed.
CREATE UNIQUE INDEX IF NOT EXISTS notifications_live_dedupe_unique ON notifications (business_id, dedupe_key) WHERE resolved_at IS NULL AND dismissed_at IS NULL;

-- Open rows, newest first.
CREATE INDEX IF NOT EXISTS notifications_business_open_idx ON notifications (business_id, created_at DESC) WHERE resolved_at IS NULL AND dismissed_at IS NULL;
