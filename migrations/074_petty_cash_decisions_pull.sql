-- The cloud's decisions on this till's petty cash vouchers; the pull asks for
-- them only when this cursor row exists.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('petty_cash_transactions');
