-- End Shift requires the drawer count.
--   first_counted_cash    the first figure typed for this drawer; never overwritten
--   first_counted_at      when it was typed
--   first_count_expected  what the drawer was expected to hold then
--   counted_by            who counted (or skipped the count): a staff or user id
--   count_skip_reason     why the count was skipped
--   count_note            what the counter said about a short or over drawer
--   closed_by             who closed an earlier day's drawer without counting it
ALTER TABLE staff_cash_shifts ADD COLUMN first_counted_cash REAL;
ALTER TABLE staff_cash_shifts ADD COLUMN first_counted_at TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN first_count_expected REAL;
ALTER TABLE staff_cash_shifts ADD COLUMN counted_by TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN count_skip_reason TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN count_note TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN closed_by TEXT;

-- A manager can still end a drawer that cannot be counted.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["cash_shifts:skip_count"]')
    )
)
WHERE slug IN ('owner', 'manager')
  AND CASE WHEN json_valid(permissions) THEN json_type(permissions) = 'array' ELSE 0 END;
