-- The till's own figures at day close. Nullable without a default: a session
-- closed by an older build declared nothing, and 0 would read as a day that
-- took no money.
ALTER TABLE business_sessions ADD COLUMN total_sales REAL;
ALTER TABLE business_sessions ADD COLUMN total_orders INTEGER;
ALTER TABLE business_sessions ADD COLUMN total_bills INTEGER;
ALTER TABLE business_sessions ADD COLUMN total_tax REAL;
ALTER TABLE business_sessions ADD COLUMN total_discount REAL;
ALTER TABLE business_sessions ADD COLUMN cash_in_hand REAL;
