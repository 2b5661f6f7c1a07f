-- Initial schema: the squash of all earlier migrations into one script.
-- An existing installation whose recorded checksum no longer matches is
-- wiped at start-up and filled again from the cloud.

-- Organizations (Tenants)
CREATE TABLE organizations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Businesses
CREATE TABLE businesses (
    id TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL,
    name TEXT NOT NULL,
    business_type TEXT NOT NULL,
    gstin TEXT,
    address TEXT,
    state_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (organization_id) REFERENCES organizations(id)
);

-- Outlets
CREATE TABLE outlets (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    address TEXT,
    phone TEXT,
    bill_number_prefix TEXT,
    operating_hours TEXT DEFAULT '{}',
    eod_mode TEXT DEFAULT 'single',
    eod_close_mode TEXT DEFAULT 'soft',
    gstin TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    takeaway_whatsapp_phone TEXT,
    takeaway_public INTEGER DEFAULT 0,
    slug TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

CREATE UNIQUE INDEX idx_outlets_slug ON outlets (business_id, slug) WHERE slug IS NOT NULL;

-- Users (Owners/Admin accounts)
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    name TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Organization Members
CREATE TABLE organization_members (
    id TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (organization_id) REFERENCES organizations(id),
    FOREIGN KEY (user_id) REFERENCES users(id)
);

-- Roles
CREATE TABLE roles (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    permissions TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

-- Staff Members (pin_hash and role_id may be NULL)
CREATE TABLE staff_members (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    staff_code TEXT NOT NULL,
    pin_hash TEXT,
    role_id TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    outlet_id TEXT,
    user_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    pin_failed_attempts INTEGER NOT NULL DEFAULT 0,
    pin_locked_until TEXT,
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

CREATE UNIQUE INDEX idx_staff_code_per_business ON staff_members (business_id, staff_code);

-- Categories
CREATE TABLE categories (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    display_order INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    printer_group_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

-- Items (menu items and raw materials)
CREATE TABLE items (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    category_id TEXT,
    name TEXT NOT NULL,
    description TEXT,
    base_price REAL NOT NULL DEFAULT 0,
    mrp REAL,
    tax_rate REAL NOT NULL DEFAULT 0,
    tax_category TEXT NOT NULL DEFAULT 'Food',
    tax_inclusive INTEGER NOT NULL DEFAULT 1,
    active INTEGER NOT NULL DEFAULT 1,
    image_path TEXT,
    item_code TEXT,
    barcode TEXT,
    hsn_code TEXT,
    rack_location TEXT,
    is_vegetarian INTEGER NOT NULL DEFAULT 1,
    is_bestseller INTEGER NOT NULL DEFAULT 0,
    display_order INTEGER,
    daily_item INTEGER NOT NULL DEFAULT 0,
    unit TEXT NOT NULL DEFAULT 'pcs',
    is_raw_material INTEGER NOT NULL DEFAULT 0,
    increment REAL NOT NULL DEFAULT 1,
    total_recipe_cost REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (category_id) REFERENCES categories(id)
);

-- Item Variants
CREATE TABLE item_variants (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    name TEXT NOT NULL,
    price_modifier REAL NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    is_default INTEGER NOT NULL DEFAULT 0,
    display_order INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE
);

-- Item Addons
CREATE TABLE item_addons (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    name TEXT NOT NULL,
    price REAL NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE
);

-- Tables
CREATE TABLE venue_tables (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL DEFAULT '',
    table_number TEXT NOT NULL,
    seats INTEGER NOT NULL DEFAULT 2,
    status TEXT NOT NULL DEFAULT 'vacant',
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

-- Sessions
CREATE TABLE business_sessions (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    business_date TEXT NOT NULL,
    shift_name TEXT,
    status TEXT NOT NULL DEFAULT 'open',
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    closed_at TEXT,
    opened_by TEXT,
    closed_by TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id)
);

-- Bills (defined before orders so FK reference is valid)
CREATE TABLE bills (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    table_id TEXT,
    session_id TEXT,
    bill_number TEXT NOT NULL,
    subtotal REAL NOT NULL DEFAULT 0,
    discount_amount REAL NOT NULL DEFAULT 0,
    total_tax_amount REAL NOT NULL DEFAULT 0,
    total_amount REAL NOT NULL DEFAULT 0,
    paid_amount REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'unpaid',
    order_ids TEXT,
    business_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id),
    FOREIGN KEY (table_id) REFERENCES venue_tables(id),
    FOREIGN KEY (session_id) REFERENCES business_sessions(id)
);

-- Orders
CREATE TABLE orders (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    table_id TEXT,
    customer_id TEXT,
    session_id TEXT,
    bill_id TEXT,
    order_number TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    subtotal REAL NOT NULL DEFAULT 0,
    discount_type TEXT NOT NULL DEFAULT 'fixed',
    discount_value REAL NOT NULL DEFAULT 0,
    discount_amount REAL NOT NULL DEFAULT 0,
    total_tax_amount REAL NOT NULL DEFAULT 0,
    total_amount REAL NOT NULL DEFAULT 0,
    tax_breakdown TEXT,
    notes TEXT,
    coupon_id TEXT,
    coupon_code TEXT,
    loyalty_points_redeemed INTEGER NOT NULL DEFAULT 0,
    loyalty_discount_amount REAL NOT NULL DEFAULT 0,
    updated_by_member_biz_id TEXT,
    created_by_member_biz_id TEXT,
    business_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id),
    FOREIGN KEY (table_id) REFERENCES venue_tables(id),
    FOREIGN KEY (session_id) REFERENCES business_sessions(id),
    FOREIGN KEY (bill_id) REFERENCES bills(id)
);

CREATE INDEX idx_orders_bill_id ON orders (bill_id);

-- Order Items
CREATE TABLE order_items (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    order_id TEXT NOT NULL,
    item_id TEXT,
    variant_id TEXT,
    item_name TEXT NOT NULL,
    variant_name TEXT,
    quantity REAL NOT NULL DEFAULT 1,
    unit TEXT NOT NULL DEFAULT 'pcs',
    unit_price REAL NOT NULL DEFAULT 0,
    unit_mrp REAL,
    item_total REAL NOT NULL DEFAULT 0,
    tax_rate REAL NOT NULL DEFAULT 0,
    hsn_code TEXT,
    notes TEXT,
    batch_number INTEGER NOT NULL DEFAULT 1,
    kot_sent INTEGER DEFAULT 0,
    cancelled_at TEXT,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (order_id) REFERENCES orders(id) ON DELETE CASCADE
);

-- Order Item Addons
CREATE TABLE order_item_addons (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    order_item_id TEXT NOT NULL,
    addon_id TEXT,
    addon_name TEXT NOT NULL,
    price REAL NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (order_item_id) REFERENCES order_items(id) ON DELETE CASCADE
);

-- Bill Payments
CREATE TABLE bill_payments (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    bill_id TEXT NOT NULL,
    amount REAL NOT NULL DEFAULT 0,
    payment_method TEXT NOT NULL,
    notes TEXT,
    business_date TEXT NOT NULL,
    session_id TEXT,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (bill_id) REFERENCES bills(id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES business_sessions(id)
);

-- Audit Log
CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    action TEXT NOT NULL,
    actor_id TEXT,
    actor_name TEXT,
    actor_role TEXT,
    device_id TEXT,
    changes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Item Stock (daily availability)
CREATE TABLE item_stock (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    date TEXT NOT NULL,
    in_stock INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (business_id, item_id, date),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE
);

-- Barcode Sequences
CREATE TABLE barcode_sequences (
    business_id TEXT PRIMARY KEY,
    next_value INTEGER NOT NULL DEFAULT 1
);

-- Sync Queue
CREATE TABLE pending_sync (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (entity_type, entity_id)
);

CREATE INDEX idx_pending_sync_entity ON pending_sync (entity_type);

-- Sync State
CREATE TABLE cloud_sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- Item Outlets (per-outlet overrides)
CREATE TABLE item_outlets (
    item_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    price_override REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (item_id, outlet_id),
    FOREIGN KEY (item_id) REFERENCES items(id) ON DELETE CASCADE,
    FOREIGN KEY (outlet_id) REFERENCES outlets(id) ON DELETE CASCADE
);

CREATE TABLE variant_outlets (
    variant_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    price_override REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (variant_id, outlet_id),
    FOREIGN KEY (variant_id) REFERENCES item_variants(id) ON DELETE CASCADE,
    FOREIGN KEY (outlet_id) REFERENCES outlets(id) ON DELETE CASCADE
);

CREATE TABLE addon_outlets (
    addon_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    price_override REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (addon_id, outlet_id),
    FOREIGN KEY (addon_id) REFERENCES item_addons(id) ON DELETE CASCADE,
    FOREIGN KEY (outlet_id) REFERENCES outlets(id) ON DELETE CASCADE
);

-- Customers
CREATE TABLE customers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    address TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

CREATE INDEX idx_customers_phone ON customers (business_id, phone);
CREATE INDEX idx_customers_name ON customers (business_id, name);

-- Settings
CREATE TABLE settings (
    id TEXT PRIMARY KEY NOT NULL,
    business_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    UNIQUE (business_id, key),
    FOREIGN KEY (business_id) REFERENCES businesses(id)
);

-- Outlet Printers
CREATE TABLE outlet_printers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    name TEXT NOT NULL,
    connection_type TEXT NOT NULL,
    address TEXT NOT NULL,
    paper_size TEXT NOT NULL DEFAULT '80mm',
    is_kot_printer INTEGER NOT NULL DEFAULT 0,
    is_receipt_printer INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    counter_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id)
);

CREATE INDEX idx_printers_outlet ON outlet_printers (business_id, outlet_id);

-- Printer Groups
CREATE TABLE printer_groups (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    counter_id TEXT,
    name TEXT NOT NULL,
    printer_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_printer_groups_outlet ON printer_groups (business_id, outlet_id);

-- Devices
CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    name TEXT NOT NULL,
    identifier TEXT NOT NULL,
    role TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id)
);

-- Inventory Levels
CREATE TABLE inventory_levels (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    item_id TEXT NOT NULL,
    current_quantity REAL DEFAULT 0 NOT NULL,
    unit TEXT NOT NULL DEFAULT 'pcs',
    min_quantity REAL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_inventory_levels_business_outlet_item ON inventory_levels (business_id, outlet_id, item_id);
CREATE INDEX idx_inventory_levels_business ON inventory_levels (business_id);
CREATE INDEX idx_inventory_levels_outlet ON inventory_levels (business_id, outlet_id);

-- Inventory Transactions
CREATE TABLE inventory_transactions (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    item_id TEXT,
    item_name TEXT NOT NULL,
    transaction_type TEXT NOT NULL,
    reference_id TEXT,
    reference_type TEXT,
    quantity_change REAL NOT NULL,
    quantity_before REAL NOT NULL,
    quantity_after REAL NOT NULL,
    unit TEXT NOT NULL,
    unit_cost REAL,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_inventory_transactions_item ON inventory_transactions (business_id, item_id, created_at DESC);
CREATE INDEX idx_inventory_transactions_outlet ON inventory_transactions (business_id, outlet_id);

-- Item Ingredients (BOM)
CREATE TABLE item_ingredients (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    variant_id TEXT,
    ingredient_id TEXT NOT NULL,
    quantity REAL NOT NULL,
    unit TEXT NOT NULL DEFAULT 'g',
    yield_percentage REAL DEFAULT 0 NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_item_ingredients_unique ON item_ingredients (business_id, item_id, variant_id, ingredient_id);
CREATE INDEX idx_item_ingredients_ingredient ON item_ingredients (business_id, ingredient_id);
CREATE INDEX idx_item_ingredients_item ON item_ingredients (business_id, item_id);

-- Suppliers
CREATE TABLE suppliers (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    address TEXT,
    contact_person TEXT,
    payment_terms TEXT,
    notes TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_suppliers_business ON suppliers (business_id, active);

-- Purchase Orders
CREATE TABLE purchase_orders (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT,
    supplier_id TEXT,
    po_number TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    order_date TEXT NOT NULL DEFAULT (date('now')),
    expected_delivery_date TEXT,
    delivery_date TEXT,
    notes TEXT,
    subtotal REAL DEFAULT 0 NOT NULL,
    tax_amount REAL DEFAULT 0 NOT NULL,
    total_amount REAL DEFAULT 0 NOT NULL,
    paid_amount REAL DEFAULT 0 NOT NULL,
    cgst_amount REAL DEFAULT 0 NOT NULL,
    sgst_amount REAL DEFAULT 0 NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_purchase_orders_number ON purchase_orders (business_id, po_number);
CREATE INDEX idx_purchase_orders_business ON purchase_orders (business_id);
CREATE INDEX idx_purchase_orders_outlet ON purchase_orders (business_id, outlet_id);
CREATE INDEX idx_purchase_orders_supplier ON purchase_orders (supplier_id);
CREATE INDEX idx_purchase_orders_status ON purchase_orders (status);

-- Purchase Order Items
CREATE TABLE purchase_order_items (
    id TEXT PRIMARY KEY,
    purchase_order_id TEXT NOT NULL,
    item_id TEXT,
    item_name TEXT NOT NULL,
    unit TEXT NOT NULL DEFAULT 'pcs',
    quantity_ordered REAL NOT NULL,
    quantity_received REAL DEFAULT 0 NOT NULL,
    unit_cost REAL DEFAULT 0 NOT NULL,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_po_items_order ON purchase_order_items (purchase_order_id);

-- Purchase Order Payments
CREATE TABLE purchase_order_payments (
    id TEXT PRIMARY KEY,
    purchase_order_id TEXT NOT NULL,
    business_id TEXT NOT NULL,
    amount REAL NOT NULL,
    payment_method TEXT NOT NULL,
    reference_number TEXT,
    payment_date TEXT NOT NULL,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_po_payments_business ON purchase_order_payments (business_id);
CREATE INDEX idx_po_payments_po ON purchase_order_payments (purchase_order_id);

-- PO Daily Counters
CREATE TABLE po_daily_counters (
    business_id TEXT NOT NULL,
    date TEXT NOT NULL,
    counter INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (business_id, date)
);

-- Loyalty Accounts
CREATE TABLE loyalty_accounts (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    total_points_earned INTEGER NOT NULL DEFAULT 0,
    total_points_redeemed INTEGER NOT NULL DEFAULT 0,
    current_balance INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_loyalty_accounts_customer ON loyalty_accounts (business_id, customer_id);

-- Loyalty Transactions
CREATE TABLE loyalty_transactions (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    bill_id TEXT,
    order_id TEXT,
    type TEXT NOT NULL,
    points INTEGER NOT NULL,
    balance_after INTEGER NOT NULL,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_loyalty_txn_account ON loyalty_transactions (account_id, created_at DESC);
CREATE INDEX idx_loyalty_txn_bill ON loyalty_transactions (business_id, bill_id);

-- Coupons
CREATE TABLE coupons (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    code TEXT NOT NULL,
    description TEXT,
    discount_type TEXT NOT NULL,
    discount_value REAL NOT NULL,
    valid_from TEXT,
    valid_until TEXT,
    min_order_amount REAL NOT NULL DEFAULT 0,
    max_uses INTEGER,
    per_customer_limit INTEGER,
    max_discount_amount REAL,
    used_count INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_coupons_code ON coupons (business_id, code);
CREATE INDEX idx_coupons_active ON coupons (business_id) WHERE active = 1;

-- Coupon Redemptions
CREATE TABLE coupon_redemptions (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    coupon_id TEXT NOT NULL,
    order_id TEXT NOT NULL,
    bill_id TEXT,
    customer_id TEXT,
    discount_amount REAL NOT NULL,
    redeemed_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_coupon_redemptions_order ON coupon_redemptions (coupon_id, order_id);
CREATE INDEX idx_coupon_redemptions_customer ON coupon_redemptions (business_id, customer_id);

-- Sync History
CREATE TABLE sync_history (
    id TEXT PRIMARY KEY,
    sync_type TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    entities_pushed INTEGER DEFAULT 0,
    entities_pulled INTEGER DEFAULT 0,
    error_message TEXT,
    details TEXT
);

-- Per-entity sync status cache
CREATE TABLE sync_entity_stats (
    entity_type TEXT PRIMARY KEY,
    total_count INTEGER DEFAULT 0,
    pending_sync INTEGER DEFAULT 0,
    last_synced_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL
);

INSERT OR REPLACE INTO sync_entity_stats (entity_type, total_count, pending_sync, updated_at) VALUES
    ('category', 0, 0, datetime('now')),
    ('item', 0, 0, datetime('now')),
    ('item_variant', 0, 0, datetime('now')),
    ('item_addon', 0, 0, datetime('now')),
    ('item_ingredient', 0, 0, datetime('now')),
    ('venue_table', 0, 0, datetime('now')),
    ('order', 0, 0, datetime('now')),
    ('bill', 0, 0, datetime('now')),
    ('bill_payment', 0, 0, datetime('now')),
    ('customer', 0, 0, datetime('now')),
    ('staff_member', 0, 0, datetime('now')),
    ('role', 0, 0, datetime('now')),
    ('printer', 0, 0, datetime('now')),
    ('inventory_level', 0, 0, datetime('now')),
    ('inventory_transaction', 0, 0, datetime('now')),
    ('supplier', 0, 0, datetime('now')),
    ('purchase_order', 0, 0, datetime('now')),
    ('loyalty_account', 0, 0, datetime('now')),
    ('loyalty_transaction', 0, 0, datetime('now')),
    ('coupon', 0, 0, datetime('now')),
    ('coupon_redemption', 0, 0, datetime('now')),
    ('setting', 0, 0, datetime('now'));

-- Keep the per-type pending count in step with the sync queue.
CREATE TRIGGER update_pending_stats_after_insert
AFTER INSERT ON pending_sync
BEGIN
    UPDATE sync_entity_stats
    SET pending_sync = pending_sync + 1,
        updated_at = datetime('now')
    WHERE entity_type = NEW.entity_type;
END;

CREATE TRIGGER update_pending_stats_after_delete
AFTER DELETE ON pending_sync
BEGIN
    UPDATE sync_entity_stats
    SET pending_sync = MAX(0, pending_sync - 1),
        updated_at = datetime('now')
    WHERE entity_type = OLD.entity_type;
END;

-- Sync Backup
CREATE TABLE sync_backup (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    data TEXT NOT NULL,
    restored INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    restored_at TEXT
);

CREATE INDEX idx_sync_backup_entity ON sync_backup (entity_type, entity_id);
CREATE INDEX idx_sync_backup_unrestored ON sync_backup (entity_type, entity_id) WHERE restored = 0;

-- Per-entity sync state
CREATE TABLE entity_sync_state (
    entity_type TEXT PRIMARY KEY,
    last_synced_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO entity_sync_state (entity_type) VALUES
    ('categories'),
    ('items'),
    ('item_variants'),
    ('item_addons'),
    ('tables'),
    ('staff_members'),
    ('orders'),
    ('order_items'),
    ('bills'),
    ('payments'),
    ('settings'),
    ('customers'),
    ('staff_roles'),
    ('suppliers');

-- Staff Cash Shifts
CREATE TABLE staff_cash_shifts (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    session_id TEXT,
    staff_id TEXT NOT NULL,
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    locked_at TEXT,
    opening_cash REAL NOT NULL DEFAULT 0,
    cash_sales REAL NOT NULL DEFAULT 0,
    expected_closing_cash REAL NOT NULL DEFAULT 0,
    discrepancy_note TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (business_id) REFERENCES businesses(id),
    FOREIGN KEY (outlet_id) REFERENCES outlets(id),
    FOREIGN KEY (staff_id) REFERENCES staff_members(id)
);
