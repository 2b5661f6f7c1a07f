-- The order list filtered by a table (a till's open orders on it, with or
-- without their statuses): the table's orders by status and time, so the list
-- reads the orders it answers with rather than every order the business took.
CREATE INDEX IF NOT EXISTS idx_orders_table_status ON orders (business_id, table_id, status, created_at) WHERE deleted_at IS NULL;

-- The customer search matches part of a name or a phone anywhere in it: a
-- trigram index of both columns (case folded), by the customer's rowid,
-- finds the rows that hold every run of three or more characters of the
-- text, and the search then applies its own match to those rows alone.
-- Every change of a customer's name or phone, and every insert or delete,
-- changes the index in the same transaction, whoever writes it (a till, the
-- pull, a bootstrap, a wipe).
CREATE VIRTUAL TABLE IF NOT EXISTS customers_search USING fts5(name, phone, tokenize = 'trigram', columnsize = 0);
INSERT INTO customers_search (rowid, name, phone) SELECT rowid, name, phone FROM customers;
CREATE TRIGGER IF NOT EXISTS customers_search_insert AFTER INSERT ON customers BEGIN DELETE FROM customers_search WHERE rowid = NEW.rowid; INSERT INTO customers_search (rowid, name, phone) VALUES (NEW.rowid, NEW.name, NEW.phone); END;
CREATE TRIGGER IF NOT EXISTS customers_search_update AFTER UPDATE OF rowid, name, phone ON customers BEGIN DELETE FROM customers_search WHERE rowid = OLD.rowid; DELETE FROM customers_search WHERE rowid = NEW.rowid; INSERT INTO customers_search (rowid, name, phone) VALUES (NEW.rowid, NEW.name, NEW.phone); END;
CREATE TRIGGER IF NOT EXISTS customers_search_delete AFTER DELETE ON customers BEGIN DELETE FROM customers_search WHERE rowid = OLD.rowid; END;
