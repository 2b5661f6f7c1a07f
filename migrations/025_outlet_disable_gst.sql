-- Outlet-specific setting that switches GST off.
ALTER TABLE outlets ADD COLUMN disable_gst INTEGER NOT NULL DEFAULT 0;
