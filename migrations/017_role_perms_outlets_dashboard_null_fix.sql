-- Cashiers and waiters lacked outlets:view, so reading the outlet before opening
-- a shift on the till's unlock screen was refused, and lacked dashboard:view.
-- Earlier merges skipped every row whose permissions were NULL, because
-- json_valid(NULL) is not true; here NULL reads as an empty list.
-- From now on the start-up keeps the built-in roles in step with the role
-- templates on every launch.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(COALESCE(roles.permissions, '[]'))
        UNION
        SELECT value FROM json_each('["outlets:view", "dashboard:view"]')
    )
)
WHERE slug = 'cashier';

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(COALESCE(roles.permissions, '[]'))
        UNION
        SELECT value FROM json_each('["outlets:view", "dashboard:view"]')
    )
)
WHERE slug = 'waiter';

-- The start-up template sync fills these with the templates' permissions.
UPDATE roles
SET permissions = '[]'
WHERE slug IN ('owner', 'manager', 'chef') AND permissions IS NULL;
