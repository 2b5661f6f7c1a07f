-- Consecutive times the cloud refused a whole batch holding this row with a
-- 4xx it means (not 401, 403, 404, 408 or 429). Counted apart from attempts,
-- which also grows on time-outs and 5xx answers.
ALTER TABLE pending_sync ADD COLUMN batch_refusals INTEGER NOT NULL DEFAULT 0;
