-- Regional settings per outlet.
ALTER TABLE outlets ADD COLUMN currency TEXT;
ALTER TABLE outlets ADD COLUMN timezone TEXT;
ALTER TABLE outlets ADD COLUMN date_format TEXT;
ALTER TABLE outlets ADD COLUMN time_format TEXT;
