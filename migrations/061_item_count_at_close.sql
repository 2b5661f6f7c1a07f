-- Items that staff count at the end of the day (blind count when the business
-- setting closing_count_mode is on). Separate from daily_item.
ALTER TABLE items ADD COLUMN count_at_close INTEGER NOT NULL DEFAULT 0;
