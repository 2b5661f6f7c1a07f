-- Every index of a table costs each write of one of its rows a page of the
-- log at least. Indexes that other indexes of their table already serve go.
--
-- Every change a till makes queues a row in pending_sync, and each queued
-- row was written to three b-trees of its own besides the table: the key
-- (entity_type, entity_id), the push order, and an index of entity_type
-- alone. The key leads with entity_type, so every lookup by the type (the
-- counts per type, the rows of one type, the checks for unsent sales) is a
-- search of the key; the lone index only cost each queued row another page.
DROP INDEX IF EXISTS idx_pending_sync_entity;
-- A bill's orders were indexed twice: by bill for every order, and by bill
-- and business for the live ones. One index by bill and business over every
-- order serves both kinds of read (by bill alone through its first column)
-- and is written once per order.
CREATE INDEX IF NOT EXISTS idx_orders_bill_business ON orders (bill_id, business_id);
DROP INDEX IF EXISTS idx_orders_bill_id;
DROP INDEX IF EXISTS idx_orders_bill_live;
