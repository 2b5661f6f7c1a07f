-- The line reports (top items, category and item sales) walk every paid
-- bill of the range to its orders and their lines. These two indexes hold
-- what that walk reads, so neither an order nor a line row is visited: a
-- bill's orders by bill with the order's id, and an order's lines by order
-- with the business, item, name, quantity and total the reports sum. Each
-- replaces the narrower index of the same leading column, which answered
-- every lookup these now answer.
CREATE INDEX IF NOT EXISTS idx_orders_bill_order ON orders (bill_id, id);
DROP INDEX IF EXISTS idx_orders_bill_id;
CREATE INDEX IF NOT EXISTS idx_order_items_order_report ON order_items (order_id, business_id, item_id, item_name, quantity, item_total);
DROP INDEX IF EXISTS idx_order_items_order;
