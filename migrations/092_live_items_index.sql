-- The availability list reads every live item of a business with its
-- daily-item and oversell settings: from the wide rows of items, one look-up
-- of the table per item of the index it searched. This index holds what the
-- list reads (deleted_at too, always NULL here, so that the index is seen to
-- hold every column the statement names), and items are seldom written.
CREATE INDEX IF NOT EXISTS idx_items_business_live_stock
    ON items (business_id, id, daily_item, allow_oversell, deleted_at) WHERE deleted_at IS NULL;
