-- The stock held by open orders starts from the few orders and bills that can
-- still hold stock; partial indexes keep the settled history out.
CREATE INDEX IF NOT EXISTS idx_orders_unbilled ON orders (business_id, outlet_id) WHERE bill_id IS NULL AND deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_bills_unsettled ON bills (business_id, outlet_id) WHERE status NOT IN ('paid', 'cancelled');
CREATE INDEX IF NOT EXISTS idx_bills_paid_updated ON bills (business_id, outlet_id, updated_at) WHERE status = 'paid';
