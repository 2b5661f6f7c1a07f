-- The customer search's second index: the same trigrams as customers_search,
-- of the phone and of the name without its first character. A name that
-- holds the searched text at its start is found by the name index alone, in
-- name order, so a search reads about as many rows as it answers with; this
-- index finds the rest (the text further inside a name, or in a phone).
-- It holds no copy of the texts: the triggers remove a row's trigrams with
-- the values it had. Every change of a customer's name or phone, and every
-- insert or delete, changes it in the same transaction, whoever writes it.
CREATE VIRTUAL TABLE IF NOT EXISTS customers_search_inner USING fts5(name, phone, tokenize = 'trigram', content = '', columnsize = 0);
INSERT INTO customers_search_inner (rowid, name, phone) SELECT rowid, substr(name, 2), phone FROM customers;
CREATE TRIGGER IF NOT EXISTS customers_search_inner_insert AFTER INSERT ON customers BEGIN INSERT INTO customers_search_inner (rowid, name, phone) VALUES (NEW.rowid, substr(NEW.name, 2), NEW.phone); END;
CREATE TRIGGER IF NOT EXISTS customers_search_inner_update AFTER UPDATE OF rowid, name, phone ON customers BEGIN INSERT INTO customers_search_inner (customers_search_inner, rowid, name, phone) VALUES ('delete', OLD.rowid, substr(OLD.name, 2), OLD.phone); INSERT INTO customers_search_inner (rowid, name, phone) VALUES (NEW.rowid, substr(NEW.name, 2), NEW.phone); END;
CREATE TRIGGER IF NOT EXISTS customers_search_inner_delete AFTER DELETE ON customers BEGIN INSERT INTO customers_search_inner (customers_search_inner, rowid, name, phone) VALUES ('delete', OLD.rowid, substr(OLD.name, 2), OLD.phone); END;
