-- Direct label printing in TSPL. "browser" is how labels printed before, so
-- every printer already set up keeps working; direct printing is chosen per
-- printer. dpi is the label printer's resolution in dots per inch.
ALTER TABLE outlet_printers ADD COLUMN label_language TEXT NOT NULL DEFAULT 'browser';
ALTER TABLE outlet_printers ADD COLUMN dpi INTEGER NOT NULL DEFAULT 203;
