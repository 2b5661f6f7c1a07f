-- Counters of an outlet, as the cloud sends them.
CREATE TABLE IF NOT EXISTS counters (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    name TEXT NOT NULL,
    prefix TEXT,
    current_device_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
