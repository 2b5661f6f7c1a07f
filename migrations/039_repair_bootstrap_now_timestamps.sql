-- An earlier bootstrap stored the text 'now' (or an empty text) in place of
-- missing timestamps. The pull applies a cloud row only when its updated_at
-- reads later than the stored one, and neither value can ever be beaten, so
-- such rows never took a cloud update again. The cloud is authoritative for
-- them and their true time is unknown: move them to the epoch, where any cloud
-- row wins. Rows edited locally hold a real time and are left alone.

UPDATE item_outlets SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE item_outlets SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE variant_outlets SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE variant_outlets SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE addon_outlets SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE addon_outlets SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE venue_tables SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE venue_tables SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE outlets SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE outlets SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE categories SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE categories SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE items SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE items SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE staff_members SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE staff_members SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE customers SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
UPDATE customers SET created_at = '1970-01-01T00:00:00Z' WHERE created_at = 'now' OR created_at = '';

UPDATE inventory_levels SET updated_at = '1970-01-01T00:00:00Z' WHERE updated_at = 'now' OR updated_at = '';
