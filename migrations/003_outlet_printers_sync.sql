-- Pull cursor for outlet printers.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('outlet_printers');
