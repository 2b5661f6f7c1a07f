-- The sales of each item per business day: what the dashboard's top items
-- and category sales and the item sales report sum over a year, kept here so
-- that they read a row per item and day instead of every order line.
--
-- A row holds the lines of paid, standing bills of one business (the line's),
-- outlet and business date (the bill's) under one item and name. Quantities
-- and totals are kept exactly, in millionths (a line's value rounded to six
-- decimals), so that sums over days add up to what the lines sum to in any
-- order. The reports sum the lines themselves the same way.
--
-- The triggers below keep it in the writing transaction, whatever the path:
-- a line written, changed or removed, an order put on another bill, a bill
-- paid, unpaid, voided, removed or moved to another day or outlet. A row
-- whose last line leaves is removed. The category is looked up when a report
-- is read, so a changed category shows at once.
CREATE TABLE IF NOT EXISTS report_item_days (
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    business_date TEXT NOT NULL,
    item_id TEXT,
    item_name TEXT NOT NULL,
    quantity_micros INTEGER NOT NULL,
    total_micros INTEGER NOT NULL,
    line_count INTEGER NOT NULL
);
-- One row per item and name, a line without an item apart from any item's.
CREATE UNIQUE INDEX IF NOT EXISTS idx_report_item_days_key ON report_item_days
    (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name);
-- The rows left without a line, found without a scan.
CREATE INDEX IF NOT EXISTS idx_report_item_days_empty ON report_item_days (line_count) WHERE line_count = 0;

CREATE TRIGGER IF NOT EXISTS report_item_days_line_insert AFTER INSERT ON order_items
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT NEW.business_id, b.outlet_id, b.business_date, NEW.item_id, NEW.item_name,
           CAST(ROUND(NEW.quantity * 1000000) AS INTEGER), CAST(ROUND(NEW.item_total * 1000000) AS INTEGER), 1
    FROM orders o JOIN bills b ON b.id = o.bill_id
    WHERE o.id = NEW.order_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
END;

CREATE TRIGGER IF NOT EXISTS report_item_days_line_update
AFTER UPDATE OF order_id, business_id, item_id, item_name, quantity, item_total ON order_items
WHEN OLD.order_id IS NOT NEW.order_id OR OLD.business_id IS NOT NEW.business_id OR OLD.item_id IS NOT NEW.item_id
    OR OLD.item_name IS NOT NEW.item_name OR OLD.quantity IS NOT NEW.quantity OR OLD.item_total IS NOT NEW.item_total
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT OLD.business_id, b.outlet_id, b.business_date, OLD.item_id, OLD.item_name,
           -CAST(ROUND(OLD.quantity * 1000000) AS INTEGER), -CAST(ROUND(OLD.item_total * 1000000) AS INTEGER), -1
    FROM orders o JOIN bills b ON b.id = o.bill_id
    WHERE o.id = OLD.order_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT NEW.business_id, b.outlet_id, b.business_date, NEW.item_id, NEW.item_name,
           CAST(ROUND(NEW.quantity * 1000000) AS INTEGER), CAST(ROUND(NEW.item_total * 1000000) AS INTEGER), 1
    FROM orders o JOIN bills b ON b.id = o.bill_id
    WHERE o.id = NEW.order_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

-- A removal takes nothing from an empty table: the wipe empties it first, so
-- that the removal of every line, order and bill after it looks nothing up.
CREATE TRIGGER IF NOT EXISTS report_item_days_line_delete AFTER DELETE ON order_items
WHEN EXISTS (SELECT 1 FROM report_item_days)
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT OLD.business_id, b.outlet_id, b.business_date, OLD.item_id, OLD.item_name,
           -CAST(ROUND(OLD.quantity * 1000000) AS INTEGER), -CAST(ROUND(OLD.item_total * 1000000) AS INTEGER), -1
    FROM orders o JOIN bills b ON b.id = o.bill_id
    WHERE o.id = OLD.order_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

-- An order's lines count under the bill the order is on.
CREATE TRIGGER IF NOT EXISTS report_item_days_order_insert AFTER INSERT ON orders
WHEN NEW.bill_id IS NOT NULL
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name,
           CAST(ROUND(oi.quantity * 1000000) AS INTEGER), CAST(ROUND(oi.item_total * 1000000) AS INTEGER), 1
    FROM bills b JOIN order_items oi ON oi.order_id = NEW.id
    WHERE b.id = NEW.bill_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
END;

CREATE TRIGGER IF NOT EXISTS report_item_days_order_update AFTER UPDATE OF id, bill_id ON orders
WHEN OLD.bill_id IS NOT NEW.bill_id OR OLD.id IS NOT NEW.id
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name,
           -CAST(ROUND(oi.quantity * 1000000) AS INTEGER), -CAST(ROUND(oi.item_total * 1000000) AS INTEGER), -1
    FROM bills b JOIN order_items oi ON oi.order_id = OLD.id
    WHERE b.id = OLD.bill_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name,
           CAST(ROUND(oi.quantity * 1000000) AS INTEGER), CAST(ROUND(oi.item_total * 1000000) AS INTEGER), 1
    FROM bills b JOIN order_items oi ON oi.order_id = NEW.id
    WHERE b.id = NEW.bill_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

-- Before the order goes: the lines an order's removal takes with it no
-- longer find their order.
CREATE TRIGGER IF NOT EXISTS report_item_days_order_delete BEFORE DELETE ON orders
WHEN OLD.bill_id IS NOT NULL AND EXISTS (SELECT 1 FROM report_item_days)
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name,
           -CAST(ROUND(oi.quantity * 1000000) AS INTEGER), -CAST(ROUND(oi.item_total * 1000000) AS INTEGER), -1
    FROM bills b JOIN order_items oi ON oi.order_id = OLD.id
    WHERE b.id = OLD.bill_id AND b.status = 'paid' AND b.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

-- A bill's lines count while it is paid and standing, under its outlet and
-- business date.
CREATE TRIGGER IF NOT EXISTS report_item_days_bill_insert AFTER INSERT ON bills
WHEN NEW.status = 'paid' AND NEW.deleted_at IS NULL
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, NEW.outlet_id, NEW.business_date, oi.item_id, oi.item_name,
           CAST(ROUND(oi.quantity * 1000000) AS INTEGER), CAST(ROUND(oi.item_total * 1000000) AS INTEGER), 1
    FROM orders o JOIN order_items oi ON oi.order_id = o.id
    WHERE o.bill_id = NEW.id
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
END;

CREATE TRIGGER IF NOT EXISTS report_item_days_bill_update
AFTER UPDATE OF id, status, deleted_at, business_date, outlet_id ON bills
WHEN (OLD.id IS NOT NEW.id OR OLD.status IS NOT NEW.status OR OLD.deleted_at IS NOT NEW.deleted_at
      OR OLD.business_date IS NOT NEW.business_date OR OLD.outlet_id IS NOT NEW.outlet_id)
    AND ((OLD.status = 'paid' AND OLD.deleted_at IS NULL) OR (NEW.status = 'paid' AND NEW.deleted_at IS NULL))
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, OLD.outlet_id, OLD.business_date, oi.item_id, oi.item_name,
           -CAST(ROUND(oi.quantity * 1000000) AS INTEGER), -CAST(ROUND(oi.item_total * 1000000) AS INTEGER), -1
    FROM orders o JOIN order_items oi ON oi.order_id = o.id
    WHERE o.bill_id = OLD.id AND OLD.status = 'paid' AND OLD.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, NEW.outlet_id, NEW.business_date, oi.item_id, oi.item_name,
           CAST(ROUND(oi.quantity * 1000000) AS INTEGER), CAST(ROUND(oi.item_total * 1000000) AS INTEGER), 1
    FROM orders o JOIN order_items oi ON oi.order_id = o.id
    WHERE o.bill_id = NEW.id AND NEW.status = 'paid' AND NEW.deleted_at IS NULL
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

CREATE TRIGGER IF NOT EXISTS report_item_days_bill_delete AFTER DELETE ON bills
WHEN OLD.status = 'paid' AND OLD.deleted_at IS NULL AND EXISTS (SELECT 1 FROM report_item_days)
BEGIN
    INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                                  total_micros, line_count)
    SELECT oi.business_id, OLD.outlet_id, OLD.business_date, oi.item_id, oi.item_name,
           -CAST(ROUND(oi.quantity * 1000000) AS INTEGER), -CAST(ROUND(oi.item_total * 1000000) AS INTEGER), -1
    FROM orders o JOIN order_items oi ON oi.order_id = o.id
    WHERE o.bill_id = OLD.id
    ON CONFLICT (business_id, business_date, outlet_id, ifnull(item_id, ''), item_id IS NULL, item_name) DO UPDATE
    SET quantity_micros = quantity_micros + excluded.quantity_micros,
        total_micros = total_micros + excluded.total_micros, line_count = line_count + excluded.line_count;
    DELETE FROM report_item_days WHERE line_count = 0;
END;

-- Rebuilt from the rows: a database of an older version (a restored backup
-- among them) starts with every day it holds.
DELETE FROM report_item_days;
INSERT INTO report_item_days (business_id, outlet_id, business_date, item_id, item_name, quantity_micros,
                              total_micros, line_count)
SELECT oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name,
       SUM(CAST(ROUND(oi.quantity * 1000000) AS INTEGER)), SUM(CAST(ROUND(oi.item_total * 1000000) AS INTEGER)),
       COUNT(*)
FROM bills b JOIN orders o ON o.bill_id = b.id JOIN order_items oi ON oi.order_id = o.id
WHERE b.status = 'paid' AND b.deleted_at IS NULL
GROUP BY oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name;
