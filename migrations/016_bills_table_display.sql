-- The table's display name is stored on the bill when the bill is created, so
-- renaming a table does not change the history. Bills without a table keep NULL.
ALTER TABLE bills ADD COLUMN table_display TEXT;

UPDATE bills
SET table_display = (
    SELECT venue_tables.table_number
    FROM venue_tables
    WHERE venue_tables.id = bills.table_id
)
WHERE table_id IS NOT NULL;
