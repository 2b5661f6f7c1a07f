-- Credit notes, and the billing work a cashier and a manager need, for the
-- roles stored before these permissions existed. A NULL list reads as empty.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(COALESCE(roles.permissions, '[]'))
        UNION
        SELECT value FROM json_each('["credit_notes:view", "credit_notes:create"]')
    )
)
WHERE slug = 'owner';

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(COALESCE(roles.permissions, '[]'))
        UNION
        SELECT value FROM json_each('["bills:create", "payments:create", "credit_notes:view", "credit_notes:create"]')
    )
)
WHERE slug = 'manager';

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(COALESCE(roles.permissions, '[]'))
        UNION
        SELECT value FROM json_each('["orders:edit", "orders:cancel_item", "customers:create", "credit_notes:view", "credit_notes:create"]')
    )
)
WHERE slug = 'cashier';
