-- A new permission reaches nobody until it is merged into the stored roles.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["expense_categories:manage"]')
    )
)
WHERE slug IN ('owner', 'manager') AND json_valid(permissions);
