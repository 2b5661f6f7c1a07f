-- Why an outbox row is stuck: the push records it both when it skips an entity
-- before sending (for example a bill without order ids) and when the cloud
-- refuses an operation, so the sync screen can show the reason instead of
-- leaving the row pending without one. A row pushed successfully is deleted
-- from the outbox, which clears the reason with it.
ALTER TABLE pending_sync ADD COLUMN last_error TEXT;
ALTER TABLE pending_sync ADD COLUMN last_attempt_at TEXT;
