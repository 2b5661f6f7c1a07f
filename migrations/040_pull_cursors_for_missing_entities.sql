-- The pull now returns per-outlet variant and add-on overrides, and the cloud
-- has sent counters and barcode scanners all along. A type without a cursor
-- row would be pulled in full on every pass.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('variant_outlets');
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('addon_outlets');
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('counters');
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('barcode_scanners');
