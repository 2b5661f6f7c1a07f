-- One version of the rows that the tills' steps keep in memory because they
-- change rarely: the printers and printer groups, staff names, and each
-- outlet's time zone and settings with the business's time zone setting.
--
-- Every change of those rows raises it in the change's own transaction,
-- whoever writes it (a till, the pull, an outlet bootstrap, a wipe), so a
-- value kept in memory answers only while the version it was read at still
-- stands, and never after the change that replaced it commits.
CREATE TABLE IF NOT EXISTS cache_versions (
    name TEXT PRIMARY KEY NOT NULL,
    version INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO cache_versions (name, version) VALUES ('rare_rows', 0);
CREATE TRIGGER IF NOT EXISTS rare_rows_printer_insert AFTER INSERT ON outlet_printers BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_printer_update AFTER UPDATE ON outlet_printers BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_printer_delete AFTER DELETE ON outlet_printers BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_group_insert AFTER INSERT ON printer_groups BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_group_update AFTER UPDATE ON printer_groups BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_group_delete AFTER DELETE ON printer_groups BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
-- A PIN login's counters change a staff row on every sign-in; only what is
-- kept counts.
CREATE TRIGGER IF NOT EXISTS rare_rows_staff_insert AFTER INSERT ON staff_members BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_staff_update AFTER UPDATE OF id, name ON staff_members BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_staff_delete AFTER DELETE ON staff_members BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_outlet_insert AFTER INSERT ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_outlet_update AFTER UPDATE OF id, business_id, timezone, settings ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_outlet_delete AFTER DELETE ON outlets BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_zone_insert AFTER INSERT ON settings WHEN NEW.key = 'timezone' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_zone_update AFTER UPDATE ON settings WHEN OLD.key = 'timezone' OR NEW.key = 'timezone' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
CREATE TRIGGER IF NOT EXISTS rare_rows_zone_delete AFTER DELETE ON settings WHEN OLD.key = 'timezone' BEGIN UPDATE cache_versions SET version = version + 1 WHERE name = 'rare_rows'; END;
