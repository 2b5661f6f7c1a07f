-- Sequential, gap-free order-number counter per outlet per day. Counting the
-- day's orders instead could produce duplicate numbers after a void or cancel.
CREATE TABLE IF NOT EXISTS order_daily_counters (
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL DEFAULT '',
    date TEXT NOT NULL,
    counter INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (business_id, outlet_id, date)
);

-- Quantity at the time the KOT was sent, so the till can strike the line
-- through when the quantity is reduced after the KOT is already in the kitchen.
ALTER TABLE order_items ADD COLUMN original_quantity REAL;
