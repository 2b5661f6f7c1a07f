-- Tax regimes with a compounding secondary tax, and ZATCA e-invoicing.
ALTER TABLE outlets ADD COLUMN country_code TEXT;
ALTER TABLE outlets ADD COLUMN tax_regime TEXT DEFAULT 'india_gst';
ALTER TABLE outlets ADD COLUMN tax_number TEXT;
ALTER TABLE outlets ADD COLUMN bill_year_mode TEXT DEFAULT 'india_fy';
ALTER TABLE outlets ADD COLUMN has_secondary_tax BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE outlets ADD COLUMN secondary_tax_label TEXT;
ALTER TABLE outlets ADD COLUMN secondary_tax_rate REAL NOT NULL DEFAULT 0.0;
ALTER TABLE outlets ADD COLUMN compounding BOOLEAN NOT NULL DEFAULT 0;

ALTER TABLE bills ADD COLUMN tax_regime TEXT;
ALTER TABLE bills ADD COLUMN tax_label TEXT;
ALTER TABLE bills ADD COLUMN has_secondary_tax BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE bills ADD COLUMN secondary_tax_label TEXT;
ALTER TABLE bills ADD COLUMN secondary_tax_rate REAL NOT NULL DEFAULT 0.0;
ALTER TABLE bills ADD COLUMN compounding BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE bills ADD COLUMN zatca_status TEXT DEFAULT 'pending';
ALTER TABLE bills ADD COLUMN zatca_qr_code TEXT;
ALTER TABLE bills ADD COLUMN zatca_invoice_xml TEXT;
ALTER TABLE bills ADD COLUMN zatca_error TEXT;
