-- Outlet-specific POS layout setting.
ALTER TABLE outlets ADD COLUMN pos_layout TEXT NOT NULL DEFAULT 'touch';
