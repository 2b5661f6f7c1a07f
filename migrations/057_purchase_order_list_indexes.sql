-- The purchase order list: one business newest first, optionally one supplier.
CREATE INDEX IF NOT EXISTS idx_purchase_orders_business_created ON purchase_orders (business_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_purchase_orders_business_supplier_created ON purchase_orders (business_id, supplier_id, created_at DESC, id DESC);
