-- The outlet's FSSAI food-safety licence number.
ALTER TABLE outlets ADD COLUMN fssai_no TEXT;
