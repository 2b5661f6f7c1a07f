-- An index whose columns lead another index of the same table (or its
-- unique key) serves no lookup the longer one does not serve in as few
-- pages, and every write of a row pays for it. These lead the unique key
-- of their table, or a longer index of it:
--   inventory_levels (business_id) and (business_id, outlet_id) lead its
--     unique (business_id, outlet_id, item_id);
--   item_ingredients (business_id, item_id) leads its unique
--     (business_id, item_id, variant_id, ingredient_id);
--   purchase_orders (business_id) leads its unique (business_id, po_number)
--     and its list order (business_id, created_at DESC, id DESC).
DROP INDEX IF EXISTS idx_inventory_levels_business;
DROP INDEX IF EXISTS idx_inventory_levels_outlet;
DROP INDEX IF EXISTS idx_item_ingredients_item;
DROP INDEX IF EXISTS idx_purchase_orders_business;
