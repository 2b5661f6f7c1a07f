-- The sign-in's copy of the cloud's outlet rows once stamped updated_at with
-- datetime('now') (a blank between date and time), after which the pull refused
-- every later cloud version of the row. Every legitimate writer uses RFC 3339
-- with a 'T', so a value without one can only be that stamp.
UPDATE outlets
SET updated_at = '1970-01-01T00:00:00Z'
WHERE updated_at NOT LIKE '%T%';

-- The cloud offers an outlet only when its own sync time is past the cursor,
-- so rewind the cursor when any outlet now holds the epoch.
UPDATE entity_sync_state
SET last_synced_at = '1970-01-01T00:00:00Z'
WHERE entity_type = 'outlets'
  AND EXISTS (SELECT 1 FROM outlets WHERE updated_at = '1970-01-01T00:00:00Z');
