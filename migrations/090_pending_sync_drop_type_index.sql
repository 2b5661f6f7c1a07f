-- Every change a till makes queues a row in pending_sync, and each queued
-- row was written to three b-trees of its own besides the table: the key
-- (entity_type, entity_id), the push order, and an index of entity_type
-- alone. The key leads with entity_type, so every lookup by the type (the
-- counts per type, the rows of one type, the checks for unsent sales) is a
-- search of the key; the lone index only cost each queued row another page.
DROP INDEX IF EXISTS idx_pending_sync_entity;
