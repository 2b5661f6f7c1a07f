-- Cash taken out of the drawer when it closed; NULL means nothing recorded.
ALTER TABLE staff_cash_shifts ADD COLUMN banked_amount REAL;
