-- Pictures of categories, outlets and the business: where their files live.
ALTER TABLE categories ADD COLUMN image_path TEXT;
ALTER TABLE outlets ADD COLUMN image_path TEXT;
ALTER TABLE businesses ADD COLUMN image_path TEXT;
