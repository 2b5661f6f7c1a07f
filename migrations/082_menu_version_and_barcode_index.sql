-- Items are found by their barcode at the till; without this index every
-- scan walked the business's items.
CREATE INDEX IF NOT EXISTS idx_items_business_barcode ON items (business_id, barcode) WHERE deleted_at IS NULL;

-- The menu's version: one counter, raised by every write of the rows the
-- item list is made of, in the writing transaction itself, whatever the
-- path (a till, an import, the cloud's pull or snapshot). The server keeps
-- encoded menus only for the version they were read at. The epoch is new
-- for every database, so a version of another file never matches.
CREATE TABLE IF NOT EXISTS menu_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    epoch TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO menu_version (id, epoch, version) VALUES (1, lower(hex(randomblob(8))), 0);

CREATE TRIGGER IF NOT EXISTS menu_version_items_insert AFTER INSERT ON items
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_items_update AFTER UPDATE ON items
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_items_delete AFTER DELETE ON items
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_categories_insert AFTER INSERT ON categories
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_categories_update AFTER UPDATE ON categories
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_categories_delete AFTER DELETE ON categories
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_variants_insert AFTER INSERT ON item_variants
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_variants_update AFTER UPDATE ON item_variants
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_variants_delete AFTER DELETE ON item_variants
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_addons_insert AFTER INSERT ON item_addons
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_addons_update AFTER UPDATE ON item_addons
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_addons_delete AFTER DELETE ON item_addons
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_outlets_insert AFTER INSERT ON item_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_outlets_update AFTER UPDATE ON item_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_item_outlets_delete AFTER DELETE ON item_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_variant_outlets_insert AFTER INSERT ON variant_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_variant_outlets_update AFTER UPDATE ON variant_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_variant_outlets_delete AFTER DELETE ON variant_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_addon_outlets_insert AFTER INSERT ON addon_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_addon_outlets_update AFTER UPDATE ON addon_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS menu_version_addon_outlets_delete AFTER DELETE ON addon_outlets
BEGIN
    UPDATE menu_version SET version = version + 1 WHERE id = 1;
END;
