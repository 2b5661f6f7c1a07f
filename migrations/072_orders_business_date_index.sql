-- Day close reads one outlet's orders of one business date, never a deleted one.
CREATE INDEX IF NOT EXISTS idx_orders_outlet_business_date ON orders (business_id, outlet_id, business_date) WHERE deleted_at IS NULL;
