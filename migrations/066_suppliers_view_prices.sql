-- Stock-entry permissions: see supplier prices, or without them still see a
-- delivery's total. Granted once, to owner, manager and every role that already
-- manages stock, so nothing is hidden until an owner turns it off for a role.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["suppliers:view_prices", "suppliers:view_delivery_total"]')
    )
)
WHERE CASE
    WHEN json_valid(permissions) IS NOT 1 THEN 0
    WHEN json_type(permissions) <> 'array' THEN 0
    ELSE slug IN ('owner', 'manager')
         OR EXISTS (SELECT 1 FROM json_each(roles.permissions) WHERE value = 'stock:manage')
END;
