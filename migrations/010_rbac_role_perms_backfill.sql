-- Permission checks read each business's stored role permissions, so built-in
-- roles seeded before the expanded permission set would be refused on routes
-- that need the new permissions. Owner and admin pass every check anyway, but
-- the owner role is given the full set so that the role editor shows everything.
-- Each merge only adds: permissions already held, or added by an owner, stay.

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('[
        "menu:view",
        "menu:write",
        "menu:delete",
        "categories:view",
        "categories:write",
        "categories:delete",
        "recipe:view",
        "recipe:write",
        "orders:create",
        "orders:view",
        "orders:edit",
        "orders:void",
        "orders:cancel_item",
        "orders:status_update",
        "orders:view_kitchen",
        "orders:refund",
        "discounts:apply",
        "discounts:override",
        "customers:view",
        "customers:create",
        "customers:edit",
        "customers:edit_phone",
        "customers:delete",
        "bills:create",
        "bills:view",
        "bills:history",
        "payments:create",
        "payments:void",
        "reports:view",
        "reports:export",
        "reports:manage_eod",
        "dashboard:view",
        "tables:view",
        "tables:manage",
        "sessions:view",
        "sessions:operate",
        "cash_shifts:view",
        "cash_shifts:operate",
        "staff:view",
        "staff:manage",
        "roles:view",
        "roles:manage",
        "outlets:view",
        "outlets:manage",
        "audit:view",
        "stock:view",
        "stock:manage",
        "suppliers:view",
        "suppliers:manage",
        "purchase_orders:view",
        "purchase_orders:manage",
        "coupons:view",
        "coupons:operate",
        "coupons:manage",
        "loyalty:view",
        "loyalty:operate",
        "loyalty:manage",
        "devices:manage",
        "data:import",
        "data:export",
        "settings:view",
        "settings:restaurant",
        "settings:security",
        "settings:devices",
        "settings:workflow",
        "settings:workflow:read",
        "settings:payment_methods",
        "settings:payment_methods:read",
        "settings:appearance"
    ]')
    )
)
WHERE slug = 'owner' AND json_valid(permissions);

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('[
        "menu:view",
        "menu:write",
        "categories:view",
        "categories:write",
        "categories:delete",
        "recipe:view",
        "recipe:write",
        "orders:create",
        "orders:view",
        "orders:edit",
        "orders:void",
        "orders:cancel_item",
        "orders:status_update",
        "discounts:apply",
        "customers:view",
        "customers:create",
        "customers:edit",
        "customers:edit_phone",
        "bills:view",
        "bills:history",
        "payments:void",
        "reports:view",
        "reports:export",
        "reports:manage_eod",
        "dashboard:view",
        "tables:view",
        "tables:manage",
        "sessions:view",
        "sessions:operate",
        "cash_shifts:view",
        "cash_shifts:operate",
        "staff:view",
        "staff:manage",
        "roles:view",
        "roles:manage",
        "outlets:view",
        "audit:view",
        "stock:view",
        "suppliers:view",
        "suppliers:manage",
        "purchase_orders:view",
        "purchase_orders:manage",
        "coupons:view",
        "coupons:operate",
        "loyalty:view",
        "loyalty:operate",
        "devices:manage",
        "data:export",
        "settings:view",
        "settings:devices",
        "settings:workflow",
        "settings:payment_methods",
        "settings:appearance"
    ]')
    )
)
WHERE slug = 'manager' AND json_valid(permissions);

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('[
        "menu:view",
        "orders:create",
        "orders:view",
        "customers:view",
        "customers:create",
        "bills:view",
        "tables:view",
        "sessions:view",
        "sessions:operate",
        "coupons:view",
        "coupons:operate",
        "loyalty:view",
        "loyalty:operate",
        "settings:appearance",
        "settings:workflow:read",
        "settings:payment_methods:read"
    ]')
    )
)
WHERE slug = 'waiter' AND json_valid(permissions);

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('[
        "menu:view",
        "recipe:view",
        "recipe:write",
        "orders:view",
        "orders:view_kitchen",
        "orders:status_update",
        "orders:cancel_item",
        "stock:view",
        "stock:manage",
        "settings:workflow:read"
    ]')
    )
)
WHERE slug = 'chef' AND json_valid(permissions);

UPDATE roles
SET permissions = (
    SELECT json_group_array(value)
    FROM (
        SELECT value FROM json_each(roles.permissions)
        UNION
        SELECT value FROM json_each('[
        "bills:create",
        "bills:view",
        "bills:history",
        "payments:create",
        "orders:create",
        "orders:view",
        "tables:view",
        "customers:view",
        "sessions:view",
        "sessions:operate",
        "cash_shifts:view",
        "cash_shifts:operate",
        "coupons:view",
        "coupons:operate",
        "loyalty:view",
        "loyalty:operate",
        "settings:workflow:read",
        "settings:payment_methods:read"
    ]')
    )
)
WHERE slug = 'cashier' AND json_valid(permissions);
