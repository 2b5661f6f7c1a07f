-- Reports over a long range read every bill of the range and, for the item
-- and category figures, each paid bill's order and its lines. These indexes
-- carry what those reads need, so the rows themselves are not visited: the
-- bills of a business by business date and number, with the figures the
-- totals sum; an order's id beside its bill; a line's item, quantity and
-- total beside its order. The last two take the place of the narrower
-- indexes on the same leading column, which they serve as well.
CREATE INDEX IF NOT EXISTS idx_bills_report_range ON bills (business_id, business_date, bill_number, status, outlet_id, total_amount, total_tax_amount, discount_amount) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_orders_bill_order ON orders (bill_id, id);
DROP INDEX IF EXISTS idx_orders_bill_id;
CREATE INDEX IF NOT EXISTS idx_order_items_order_lines ON order_items (order_id, business_id, item_id, item_name, quantity, item_total);
DROP INDEX IF EXISTS idx_order_items_order;
