-- A bill nobody settled can be resolved so the day can close over it:
-- voided (never a sale; status 'cancelled', only while nothing is paid) or
-- deferred (a sale whose money is still owed). cancel_reason is required with
-- cancelled_at; the handler enforces it so rows from older peers still sync.
ALTER TABLE bills ADD COLUMN cancelled_at TEXT;
ALTER TABLE bills ADD COLUMN cancelled_by TEXT;
ALTER TABLE bills ADD COLUMN cancel_reason TEXT;
ALTER TABLE bills ADD COLUMN deferred_at TEXT;
ALTER TABLE bills ADD COLUMN deferred_by TEXT;
ALTER TABLE bills ADD COLUMN deferral_reason TEXT;

-- Cashiers do not get bills:void: whoever rang up a sale should not be able
-- to make it disappear alone.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["bills:void"]')
    )
)
WHERE slug IN ('owner', 'manager') AND json_valid(permissions);
