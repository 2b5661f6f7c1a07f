-- A role's permissions hold each name once: a name stored many times grants
-- nothing more, but every copy went into its members' tokens, and a list
-- repeated enough made each of their requests too large to be read. Keeps the
-- first of each name, in order, in every list that is a JSON array of texts;
-- other values (NULL, text that is not JSON, other shapes) are left as they
-- are for the readers that already treat them.
UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value, MIN(key) AS first_key
        FROM json_each(roles.permissions)
        GROUP BY value
        ORDER BY first_key
    )
)
WHERE CASE
    WHEN typeof(permissions) <> 'text' THEN 0
    WHEN NOT json_valid(permissions) THEN 0
    WHEN json_type(permissions) <> 'array' THEN 0
    WHEN EXISTS (SELECT 1 FROM json_each(roles.permissions) WHERE type <> 'text') THEN 0
    ELSE (SELECT COUNT(*) FROM json_each(roles.permissions))
        <> (SELECT COUNT(DISTINCT value) FROM json_each(roles.permissions))
END;
