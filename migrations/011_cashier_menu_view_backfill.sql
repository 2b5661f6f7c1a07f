-- The till's billing screen reads the menu (GET /categories needs
-- categories:view; GET /items and GET /modifiers need menu:view). A cashier
-- without them was refused and saw an empty item grid.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["menu:view", "categories:view"]')
    )
)
WHERE slug = 'cashier' AND json_valid(permissions);
