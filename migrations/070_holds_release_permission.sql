-- Release other staff's held orders. Granted once, so an owner can take it away.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["holds:release"]')
    )
)
WHERE slug IN ('owner', 'manager', 'cashier')
  AND CASE WHEN json_valid(permissions) THEN json_type(permissions) = 'array' ELSE 0 END;
