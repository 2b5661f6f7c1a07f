-- One version of the rows an item's availability at an outlet is made of:
-- the items and their recipes, the manual "finished" marks, the counted
-- levels and their movements, the orders, lines, bills and payments that hold
-- stock, the held orders, the outlets' stock entry and the business's
-- oversell setting.
--
-- Every change of those rows raises it in the change's own transaction,
-- whoever writes it (a till, the pull, an outlet bootstrap, a wipe), so an
-- availability list kept in memory answers only while the version it was read
-- at still stands, and never after a sale or a count that changed it commits.
INSERT OR IGNORE INTO cache_versions (name, version) VALUES ('stock_rows', 0);
CREATE TRIGGER IF NOT EXISTS stock_rows_items_insert AFTER INSERT ON items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_items_update AFTER UPDATE ON items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_items_delete AFTER DELETE ON items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_ingredient_insert AFTER INSERT ON item_ingredients BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_ingredient_update AFTER UPDATE ON item_ingredients BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_ingredient_delete AFTER DELETE ON item_ingredients BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_mark_insert AFTER INSERT ON item_stock BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_mark_update AFTER UPDATE ON item_stock BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_mark_delete AFTER DELETE ON item_stock BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_level_insert AFTER INSERT ON inventory_levels BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_level_update AFTER UPDATE ON inventory_levels BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_level_delete AFTER DELETE ON inventory_levels BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_movement_insert AFTER INSERT ON inventory_transactions BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_movement_update AFTER UPDATE ON inventory_transactions BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_movement_delete AFTER DELETE ON inventory_transactions BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_order_insert AFTER INSERT ON orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_order_update AFTER UPDATE ON orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_order_delete AFTER DELETE ON orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_line_insert AFTER INSERT ON order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_line_update AFTER UPDATE ON order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_line_delete AFTER DELETE ON order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_bill_insert AFTER INSERT ON bills BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_bill_update AFTER UPDATE ON bills BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_bill_delete AFTER DELETE ON bills BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_payment_insert AFTER INSERT ON bill_payments BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_payment_update AFTER UPDATE ON bill_payments BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_payment_delete AFTER DELETE ON bill_payments BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_insert AFTER INSERT ON held_orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_update AFTER UPDATE ON held_orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_delete AFTER DELETE ON held_orders BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_line_insert AFTER INSERT ON held_order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_line_update AFTER UPDATE ON held_order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_hold_line_delete AFTER DELETE ON held_order_items BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_outlet_insert AFTER INSERT ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_outlet_update AFTER UPDATE OF id, business_id, settings ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_outlet_delete AFTER DELETE ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_oversell_insert AFTER INSERT ON settings WHEN NEW.key = 'allow_negative_stock' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_oversell_update AFTER UPDATE ON settings WHEN OLD.key = 'allow_negative_stock' OR NEW.key = 'allow_negative_stock' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
CREATE TRIGGER IF NOT EXISTS stock_rows_oversell_delete AFTER DELETE ON settings WHEN OLD.key = 'allow_negative_stock' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'stock_rows'; END;
