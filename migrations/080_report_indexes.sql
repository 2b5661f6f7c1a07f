-- Reports over a long range read every bill of the range: the bills of a
-- business by business date and number, with the figures the totals sum,
-- so the rows themselves are not visited.
CREATE INDEX IF NOT EXISTS idx_bills_report_range ON bills (business_id, business_date, bill_number, status, outlet_id, total_amount, total_tax_amount, discount_amount) WHERE deleted_at IS NULL;
