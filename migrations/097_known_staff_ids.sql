-- Every id a staff row has had on this till, kept after the row goes (a
-- member deleted, the business wiped, a row replaced by the outlet
-- download). A staff token names its member by this id: a token whose
-- subject is known here is a staff member's and is let in only while a live
-- row of its business holds the id; a subject never known here is a user
-- account's. Without it a member whose row and sign-ins went with a wipe
-- would read as an account of the users table.
--
-- The trigger fills it in the transaction of every insert of a staff row,
-- whoever writes it; nothing else writes it and no row is ever removed (a
-- few hundred ids per outlet). Its statement can meet no conflict, so the
-- conflict rule of the statement that fired it (INSERT OR REPLACE, say)
-- changes nothing. The ids already here come from the staff rows and from
-- the sign-ins this till recorded for members since deleted.
CREATE TABLE IF NOT EXISTS known_staff_ids (
    id TEXT PRIMARY KEY NOT NULL
);
INSERT INTO known_staff_ids (id) SELECT id FROM staff_members UNION SELECT staff_id FROM staff_login_events;
CREATE TRIGGER IF NOT EXISTS known_staff_ids_insert AFTER INSERT ON staff_members BEGIN INSERT INTO known_staff_ids (id) SELECT NEW.id WHERE NOT EXISTS (SELECT 1 FROM known_staff_ids WHERE id = NEW.id); END;
CREATE TRIGGER IF NOT EXISTS known_staff_ids_update AFTER UPDATE OF id ON staff_members BEGIN INSERT INTO known_staff_ids (id) SELECT NEW.id WHERE NOT EXISTS (SELECT 1 FROM known_staff_ids WHERE id = NEW.id); END;
