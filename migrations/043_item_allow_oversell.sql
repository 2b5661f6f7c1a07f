-- Per-item override of the business setting allow_negative_stock:
-- NULL follows the setting, 0 never oversells, 1 always may.
-- A manual "finished" mark is always obeyed.
ALTER TABLE items ADD COLUMN allow_oversell INTEGER;
