-- Stock entry and the review of a kept day's leftovers, for managers.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('["stock:manage"]')
    )
)
WHERE slug IN ('manager')
  AND CASE WHEN json_valid(permissions) THEN json_type(permissions) = 'array' ELSE 0 END;
