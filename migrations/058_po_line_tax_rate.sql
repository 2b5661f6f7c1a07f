-- The tax rate each line carried; existing lines never recorded one.
ALTER TABLE purchase_order_items ADD COLUMN tax_rate REAL NOT NULL DEFAULT 0;
