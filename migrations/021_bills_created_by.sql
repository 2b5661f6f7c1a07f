ALTER TABLE bills ADD COLUMN created_by_member_biz_id TEXT;
ALTER TABLE bills ADD COLUMN updated_by_member_biz_id TEXT;

-- A bill's creator is taken from one of its orders that has one.
UPDATE bills
SET created_by_member_biz_id = (
    SELECT orders.created_by_member_biz_id
    FROM orders
    WHERE orders.bill_id = bills.id
      AND orders.created_by_member_biz_id IS NOT NULL
    LIMIT 1
)
WHERE created_by_member_biz_id IS NULL;
