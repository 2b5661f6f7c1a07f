-- A bill's live orders, by bill and business. The outlet and business-date
-- index of the live orders also matches "business_id = ? AND deleted_at IS
-- NULL", and without this one the planner took it for the reads of a bill's
-- orders, walking every order the business ever took.
CREATE INDEX IF NOT EXISTS idx_orders_bill_live ON orders (bill_id, business_id) WHERE deleted_at IS NULL;
