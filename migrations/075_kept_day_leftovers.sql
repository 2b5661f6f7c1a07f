-- Leftovers of a day the till closed by itself, kept for review rather than
-- written off. resolution: NULL while unanswered, 'written_off', 'kept',
-- 'superseded' or 'closed_later'. Local to the till, not synced.
CREATE TABLE IF NOT EXISTS kept_day_leftovers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    business_date TEXT NOT NULL,
    closed_at TEXT NOT NULL,
    resolution TEXT,
    resolved_by TEXT,
    resolved_at TEXT,
    UNIQUE (business_id, outlet_id, business_date)
);
