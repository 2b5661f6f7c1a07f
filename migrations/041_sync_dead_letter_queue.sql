-- Bounded retries instead of endless ones. A failing row is retried with a
-- growing delay and then quarantined, the record rather than the whole stream,
-- with its payload kept for inspection and replay. On the pull side one bad
-- row no longer holds its entity type's cursor for ever.

-- Failed pushes of the row so far; NULL next_attempt_at means send now.
ALTER TABLE pending_sync ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending_sync ADD COLUMN next_attempt_at TEXT;

-- Dead letters of push and pull
CREATE TABLE sync_errors (
    id TEXT PRIMARY KEY,
    direction TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    error TEXT NOT NULL,
    payload TEXT,
    attempts INTEGER NOT NULL DEFAULT 1,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    quarantined INTEGER NOT NULL DEFAULT 0,
    resolved_at TEXT,
    UNIQUE (direction, entity_type, entity_id)
);

CREATE INDEX idx_sync_errors_open ON sync_errors (quarantined, resolved_at);
CREATE INDEX idx_sync_errors_entity ON sync_errors (entity_type, entity_id);
