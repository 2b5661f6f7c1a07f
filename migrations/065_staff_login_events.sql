-- Who signed in at this till and when they left. Append-only: one row per PIN
-- login, failed PIN login and logout; a row is never updated.
--   event_type  'login', 'login_failed' or 'logout'
--   reason      'wrong_pin', 'locked', 'wrong_outlet', 'lock', 'switch_user',
--               'logout' or 'app_close'
CREATE TABLE staff_login_events (
    id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    outlet_id TEXT NOT NULL,
    staff_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    reason TEXT,
    business_date TEXT NOT NULL,
    created_at TEXT NOT NULL
);
