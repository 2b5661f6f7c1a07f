-- An add-on can be marked as its item's default, as a variant can.
ALTER TABLE item_addons ADD COLUMN is_default INTEGER NOT NULL DEFAULT 0;
