-- CGST and SGST amounts are computed once, when the order totals are
-- recalculated, and all display code reads the stored values.
ALTER TABLE orders ADD COLUMN cgst_amount REAL NOT NULL DEFAULT 0;
ALTER TABLE orders ADD COLUMN sgst_amount REAL NOT NULL DEFAULT 0;

ALTER TABLE bills ADD COLUMN cgst_amount REAL NOT NULL DEFAULT 0;
ALTER TABLE bills ADD COLUMN sgst_amount REAL NOT NULL DEFAULT 0;
