-- Stock movements entered in the cloud. The default cursor means no starting
-- point yet: the till first takes the cloud's stock levels, then moves it.
INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES ('inventory_movements');
