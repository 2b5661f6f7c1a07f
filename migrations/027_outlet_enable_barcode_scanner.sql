ALTER TABLE outlets ADD COLUMN enable_barcode_scanner INTEGER NOT NULL DEFAULT 0;
