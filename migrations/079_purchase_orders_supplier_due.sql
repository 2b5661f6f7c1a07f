-- The supplier list sums what each supplier is still owed: only the orders
-- that are still due, read from the index alone.
CREATE INDEX idx_purchase_orders_supplier_due ON purchase_orders (business_id, supplier_id, status, total_amount, paid_amount) WHERE status <> 'cancelled' AND ROUND(total_amount * 100) - ROUND(COALESCE(paid_amount, 0) * 100) > 1;
