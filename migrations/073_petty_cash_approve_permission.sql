-- Approve or reject petty cash vouchers, also above an outlet's approval limit.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["petty_cash:approve"]')
    )
)
WHERE slug IN ('owner', 'manager')
  AND CASE WHEN json_valid(permissions) THEN json_type(permissions) = 'array' ELSE 0 END;
