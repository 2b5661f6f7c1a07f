-- Cash-drawer settings per printer. "none" is the behaviour from before
-- drawers, so every printer already set up keeps working.
ALTER TABLE outlet_printers ADD COLUMN drawer_pin TEXT NOT NULL DEFAULT 'none';
ALTER TABLE outlet_printers ADD COLUMN drawer_pulse_on INTEGER NOT NULL DEFAULT 25;
ALTER TABLE outlet_printers ADD COLUMN drawer_pulse_off INTEGER NOT NULL DEFAULT 250;
