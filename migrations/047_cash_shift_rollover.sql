-- The cash drawer knows its business date: a drawer left unlocked over night
-- must not go on collecting the next day's cash sales.
--   business_date          the business date the drawer belongs to
--   float_source           'counted' (typed by a cashier) or 'carried_uncounted'
--   closed_reason          'cashier_manual', 'rollover_counted' or 'next_day_rollover'
--   declared_closing_cash  the counted closing figure; NULL until someone counts
ALTER TABLE staff_cash_shifts ADD COLUMN business_date TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN float_source TEXT NOT NULL DEFAULT 'counted';
ALTER TABLE staff_cash_shifts ADD COLUMN closed_reason TEXT;
ALTER TABLE staff_cash_shifts ADD COLUMN declared_closing_cash REAL;

-- The drawer's session date where it has one, else the UTC date it opened.
UPDATE staff_cash_shifts
SET business_date = COALESCE(
    (SELECT business_sessions.business_date
     FROM business_sessions
     WHERE business_sessions.id = staff_cash_shifts.session_id),
    date(opened_at)
);

-- Whether the outlet has an unlocked drawer from an earlier day.
CREATE INDEX idx_staff_cash_shifts_outlet_date ON staff_cash_shifts (outlet_id, business_date);
