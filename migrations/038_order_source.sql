-- Where the order came from.
ALTER TABLE orders ADD COLUMN order_source TEXT DEFAULT 'pos';
