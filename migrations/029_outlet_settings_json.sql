-- Generic JSON column of outlet settings.
ALTER TABLE outlets ADD COLUMN settings TEXT NOT NULL DEFAULT '{}';
