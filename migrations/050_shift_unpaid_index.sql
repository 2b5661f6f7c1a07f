-- The unpaid bills of one outlet and business date, asked at every End Shift.
CREATE INDEX IF NOT EXISTS idx_bills_outlet_shift ON bills (business_id, outlet_id, business_date, status);
-- The cash sales of a drawer.
CREATE INDEX IF NOT EXISTS idx_bill_payments_day ON bill_payments (business_id, business_date, payment_method);

ANALYZE;
