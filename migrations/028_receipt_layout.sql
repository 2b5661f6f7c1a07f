-- Receipt layout of a printer, a JSON object.
ALTER TABLE outlet_printers ADD COLUMN receipt_layout TEXT NOT NULL DEFAULT '{}';
