-- Whether the cancel ticket of a line has been sent to the kitchen.
ALTER TABLE order_items ADD COLUMN cancel_kot_sent INTEGER NOT NULL DEFAULT 0;
