-- Outbound queue of the device's own diagnostics, kept apart from the sync
-- queue so log lines never compete with sales data. AUTOINCREMENT: rows are
-- deleted from the front all the time and the drain reads oldest first by id,
-- so a freed id must never be given out again.
CREATE TABLE device_log_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    logged_at TEXT NOT NULL,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    count INTEGER NOT NULL DEFAULT 1
);
