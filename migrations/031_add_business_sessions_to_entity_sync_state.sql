INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('business_sessions');
