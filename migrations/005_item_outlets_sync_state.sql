-- Pull cursor for per-outlet item overrides.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('item_outlets');
