-- Cashiers create walk-in tables from the billing screen
-- (POST /tables needs tables:manage).
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["tables:manage"]')
    )
)
WHERE slug = 'cashier' AND json_valid(permissions);
