-- Pictures of categories, outlets and the business: where their files live.
ALTER TABLE categories ADD COLUMN image_path TEXT;
ALTER TABLE outlets ADD COLUMN image_path TEXT;
ALTER TABLE businesses ADD COLUMN image_path TEXT;

-- Menu look-ups by name (the bulk import matches every row this way) and the
-- variants and add-ons of one item.
CREATE INDEX idx_items_business_category_name ON items (business_id, category_id, LOWER(name)) WHERE deleted_at IS NULL;
CREATE INDEX idx_item_variants_item ON item_variants (item_id);
CREATE INDEX idx_item_addons_item ON item_addons (item_id);
