-- The push takes the queue's first rows in its sending order (the rank of
-- the row's type, then its time). Without an index of that order every batch
-- sorted the whole queue, so a long backlog made each batch slower. The
-- expression is the one the push's statements order by, arm for arm: an
-- index on any other expression is not used for that order.
CREATE INDEX IF NOT EXISTS idx_pending_sync_push_order ON pending_sync (
    CASE entity_type
    WHEN 'category' THEN 1
    WHEN 'item' THEN 2
    WHEN 'item_variant' THEN 3
    WHEN 'item_addon' THEN 4
    WHEN 'item_ingredient' THEN 5
    WHEN 'venue_table' THEN 6
    WHEN 'customer' THEN 7
    WHEN 'setting' THEN 8
    WHEN 'item_stock' THEN 9
    WHEN 'inventory_transaction' THEN 9
    WHEN 'inventory_level' THEN 10
    WHEN 'staff_member' THEN 9
    WHEN 'business_session' THEN 9
    WHEN 'staff_cash_shift' THEN 10
    WHEN 'bill' THEN 11
    WHEN 'order' THEN 12
    WHEN 'order_item' THEN 13
    WHEN 'order_item_addon' THEN 14
    WHEN 'payment' THEN 15
    WHEN 'bill_payment' THEN 15
    WHEN 'petty_cash_transaction' THEN 16
    WHEN 'credit_note' THEN 17
    WHEN 'credit_note_item' THEN 18
    ELSE 99 END,
    updated_at
);
