-- Indexes that keep a till's steps from walking the outlet's sales history.
--
-- The floor list finds each table's running order among the orders that are
-- not billed, cancelled or completed; without this index it walked every
-- unbilled order (cancelled ones stay unbilled for good) for each table.
CREATE INDEX IF NOT EXISTS idx_orders_table_live ON orders (table_id, created_at) WHERE bill_id IS NULL AND deleted_at IS NULL AND status NOT IN ('cancelled', 'completed');
-- The count of each table's running orders, which the till polls, reads
-- only the orders that are still running: cancelled orders stay unbilled for
-- good, and the unbilled orders' indexes hold every one of them.
CREATE INDEX IF NOT EXISTS idx_orders_unbilled_live ON orders (business_id, table_id) WHERE deleted_at IS NULL AND bill_id IS NULL AND status NOT IN ('billed', 'paid', 'completed', 'cancelled');
-- The next bill number is the longest, then greatest, number of its space at
-- the outlet. By length and number, the index gives it at its end; by
-- number alone every bill of the financial year was read and sorted.
CREATE INDEX IF NOT EXISTS idx_bills_outlet_number_length ON bills (outlet_id, length(bill_number), bill_number);
-- The same for credit note numbers, which count per business.
CREATE INDEX IF NOT EXISTS idx_credit_notes_number_length ON credit_notes (business_id, length(credit_note_number), credit_note_number);
-- A bill's credit notes, and a credit note's lines.
CREATE INDEX IF NOT EXISTS idx_credit_notes_bill ON credit_notes (bill_id);
CREATE INDEX IF NOT EXISTS idx_credit_note_items_note ON credit_note_items (credit_note_id);
-- The paid bills of an outlet's day, which the dashboard's item and category
-- figures start from: the bill indexes that lead with the business do not
-- serve them (the lines carry the business), so the outlet's every bill was
-- walked.
CREATE INDEX IF NOT EXISTS idx_bills_outlet_day ON bills (outlet_id, business_date) WHERE deleted_at IS NULL;
-- An outlet's business day, which every order, bill and payment looks up,
-- and its open days before today, which every new order closes first (the
-- open ones whole in their index, so the closed days are not read).
CREATE INDEX IF NOT EXISTS idx_business_sessions_day ON business_sessions (business_id, outlet_id, business_date);
CREATE INDEX IF NOT EXISTS idx_business_sessions_open ON business_sessions (business_id, outlet_id, business_date, opened_at, id) WHERE status = 'open';
-- Resumed held orders, which the held-order list clears once they are old.
CREATE INDEX IF NOT EXISTS idx_held_orders_resumed ON held_orders (resumed_at) WHERE resumed_at IS NOT NULL;
