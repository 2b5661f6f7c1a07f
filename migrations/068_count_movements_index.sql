-- Whether an item was counted after a sale. Queries must name exactly these
-- four movement types for the index to be used.
CREATE INDEX IF NOT EXISTS idx_inventory_transactions_counts ON inventory_transactions (business_id, item_id, outlet_id, created_at) WHERE transaction_type IN ('stock_count', 'count_variance', 'eod_writeoff', 'eod_reset');
