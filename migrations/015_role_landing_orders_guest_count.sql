ALTER TABLE roles ADD COLUMN default_landing_page TEXT;
ALTER TABLE orders ADD COLUMN guest_count INTEGER;
