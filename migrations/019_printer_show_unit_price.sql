ALTER TABLE outlet_printers ADD COLUMN show_unit_price INTEGER NOT NULL DEFAULT 1;
