#include "sync/cloud_rows/convert.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/catalogue/service.hpp"
#include "areas/customers/service.hpp"
#include "areas/inventory/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/service.hpp"
#include "areas/tables/service.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {
namespace {

// The row's text id. The snapshot writes a row without one under the empty
// id (it refuses no row for its shape); the pull refuses such a row.
std::optional<std::string> id_of(Reader& r, const Target& to) {
    auto id = r.text("id");
    if (!id && to.snapshot) return std::string();
    return id;
}

// The snapshot's rows are its run's business; a pulled row names its own
// (the pull refuses one of another business).
std::optional<std::string> business_of(Reader& r, const Target& to) {
    if (to.snapshot) return to.snapshot->business_id;
    return r.text("business_id");
}

// A time as the cloud sent it. The snapshot stores the epoch for one it did
// not get, or got empty, so that any later pulled row replaces the row.
std::optional<std::string> time_of(Reader& r, std::string_view key, const Target& to) {
    if (to.snapshot) return r.nonempty_text(key).value_or(std::string(kEpoch));
    return r.text(key);
}

// The row's "name". The snapshot writes every row it carries, one without a
// name under `stand_in`; the pull leaves it without one, so that the
// database refuses the row (the name is NOT NULL) and the pull reports it as
// the row's failure.
std::optional<std::string> name_of(Reader& r, const Target& to, std::string_view stand_in) {
    auto name = r.text("name");
    if (!name && to.snapshot) return std::string(stand_in);
    return name;
}

// The low 32 bits of an integer, as a signed value.
std::int64_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// The row's creation, change and deletion times.
template <class Record>
void stamp(Record& record, Reader& r, const Target& to) {
    record.created_at = time_of(r, "created_at", to);
    record.updated_at = time_of(r, "updated_at", to);
    record.deleted_at = r.text("deleted_at");
}

}  // namespace

Converted<catalogue::CloudCategory> category(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudCategory c;
    c.id = r.text("id");
    // The snapshot may name a category by its "uuid".
    if (!c.id && to.snapshot) c.id = r.text("uuid").value_or("");
    c.business_id = business_of(r, to);
    c.name = name_of(r, to, "Unnamed");
    c.display_order = r.integer("display_order").value_or(0);
    c.active = r.flag("active").value_or(true);
    c.printer_group_id = r.text("printer_group_id");
    stamp(c, r, to);
    return {std::move(c), r.problem()};
}

Converted<catalogue::CloudItem> item(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudItem i;
    i.id = id_of(r, to);
    i.business_id = business_of(r, to);
    i.category_id = r.text("category_id");
    i.name = name_of(r, to, "Unnamed");
    i.description = r.text("description");
    i.base_price = r.number("base_price").value_or(0.0);
    // Without an MRP the snapshot stores 0.0 and the pull none.
    i.mrp = r.number("mrp");
    if (!i.mrp && to.snapshot) i.mrp = 0.0;
    i.tax_rate = r.number("tax_rate").value_or(0.0);
    i.tax_category = r.text("tax_category").value_or("Food");
    i.tax_inclusive = r.flag("tax_inclusive").value_or(true);
    i.active = r.flag("active").value_or(true);
    i.image_path = r.text("image_path");
    i.item_code = r.text("item_code");
    i.barcode = r.text("barcode");
    i.hsn_code = r.text("hsn_code");
    i.rack_location = r.text("rack_location");
    i.is_vegetarian = r.flag("is_vegetarian").value_or(true);
    i.is_bestseller = r.flag("is_bestseller").value_or(false);
    // Without a display order (or with one that is no integer, 3.0 too) the
    // snapshot stores 0 and the pull none.
    i.display_order = r.integer("display_order");
    if (!i.display_order && to.snapshot) i.display_order = 0;
    i.daily_item = r.flag("daily_item").value_or(false);
    i.allow_oversell = r.flag("allow_oversell");
    i.unit = r.text("unit").value_or("pcs");
    i.is_raw_material = r.flag("is_raw_material").value_or(false);
    i.increment = r.number("increment").value_or(1.0);
    i.total_recipe_cost = r.number("total_recipe_cost");
    i.cost_price = r.number("cost_price").value_or(0.0);
    i.count_at_close = r.flag("count_at_close").value_or(false);
    i.has_allow_oversell = r.present("allow_oversell");
    i.has_total_recipe_cost = r.present("total_recipe_cost");
    i.has_cost_price = r.present("cost_price");
    i.has_count_at_close = r.present("count_at_close");
    stamp(i, r, to);
    return {std::move(i), r.problem()};
}

// The cloud's times of a variant or an add-on. The snapshot's carry the time
// of the run instead (the table's default), so that any change the cloud
// makes after it wins; the snapshot makes them live.
template <class Record>
void stamp_child(Record& record, Reader& r, const Target& to) {
    if (to.snapshot) return;
    record.created_at = r.text("created_at");
    record.updated_at = r.text("updated_at");
    record.deleted_at = r.text("deleted_at");
}

Converted<catalogue::CloudVariant> variant(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudVariant v;
    v.id = id_of(r, to);
    v.business_id = business_of(r, to);
    v.item_id = r.text("item_id");
    v.name = name_of(r, to, "Default");
    v.price_modifier = r.number("price_modifier").value_or(0.0);
    v.active = r.flag("active").value_or(true);
    v.is_default = r.flag("is_default").value_or(false);
    // The pull keeps a variant's display order to 32 bits (its low 32 bits);
    // the snapshot stores it whole.
    v.display_order = r.integer("display_order").value_or(0);
    if (!to.snapshot) v.display_order = low_32_bits(v.display_order);
    stamp_child(v, r, to);
    return {std::move(v), r.problem()};
}

Converted<catalogue::CloudAddon> addon(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudAddon a;
    a.id = id_of(r, to);
    a.business_id = business_of(r, to);
    a.item_id = r.text("item_id");
    a.name = name_of(r, to, "Extra");
    a.price = r.number("price").value_or(0.0);
    a.active = r.flag("active").value_or(true);
    stamp_child(a, r, to);
    return {std::move(a), r.problem()};
}

Converted<catalogue::CloudOverride> outlet_override(const nlohmann::json& row, std::string_view parent_key,
                                                    const Target& to) {
    Reader r(row);
    catalogue::CloudOverride o;
    o.parent_id = r.text(parent_key);
    o.outlet_id = r.text("outlet_id");
    // The snapshot writes an override without its ids under empty ones.
    if (to.snapshot) {
        o.parent_id = o.parent_id.value_or("");
        o.outlet_id = o.outlet_id.value_or("");
    }
    o.is_active = r.flag("is_active").value_or(true);
    o.price_override = r.number("price_override");
    o.created_at = time_of(r, "created_at", to);
    o.updated_at = time_of(r, "updated_at", to);
    if (to.snapshot) o.business_id = to.snapshot->business_id;
    return {std::move(o), r.problem()};
}

Converted<catalogue::CloudModifier> modifier(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudModifier m;
    m.id = id_of(r, to);
    m.business_id = business_of(r, to);
    m.name = name_of(r, to, "");
    // The snapshot keeps a modifier's display order to 32 bits (its low 32
    // bits); the pull stores it whole.
    m.display_order = r.integer("display_order").value_or(0);
    if (to.snapshot) m.display_order = low_32_bits(m.display_order);
    m.active = r.flag("active").value_or(true);
    // The snapshot's modifiers carry the time of the run instead (the
    // table's default), so that any change the cloud makes after it wins.
    if (!to.snapshot) {
        m.created_at = r.text("created_at");
        m.updated_at = r.text("updated_at");
    }
    return {std::move(m), r.problem()};
}

Converted<customers::CloudCustomer> customer(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    customers::CloudCustomer c;
    c.id = id_of(r, to);
    c.business_id = business_of(r, to);
    c.name = name_of(r, to, "Unnamed");
    c.phone = r.text("phone");
    c.email = r.text("email");
    c.address = r.text("address");
    stamp(c, r, to);
    return {std::move(c), r.problem()};
}

Converted<tables::CloudTable> venue_table(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    tables::CloudTable t;
    // No empty id here: the snapshot skips a table without a text id.
    t.id = r.text("id");
    t.business_id = business_of(r, to);
    // The snapshot also takes a table's outlet from "outletId", its number
    // from "name" and its seats from "capacity" (a "seats" that is no
    // integer, 4.0 or "4", passes on to it); a business-wide table of the
    // snapshot stands in the snapshot's outlet. The pull reads only
    // "outlet_id", "table_number" and "seats", and leaves a table without an
    // outlet or a number to the database, which refuses it.
    if (to.snapshot) {
        t.outlet_id = r.text("outlet_id", "outletId").value_or(to.snapshot->outlet_id);
        t.table_number = r.text("table_number", "name");
        t.seats = r.integer("seats", "capacity").value_or(2);
    } else {
        t.outlet_id = r.text("outlet_id");
        t.table_number = r.text("table_number");
        t.seats = r.integer("seats").value_or(2);
    }
    t.status = r.nonempty_text("status").value_or("vacant");
    t.active = r.flag("active").value_or(true);
    stamp(t, r, to);
    return {std::move(t), r.problem()};
}

Converted<staff::CloudStaffMember> staff_member(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    staff::CloudStaffMember s;
    s.id = id_of(r, to);
    s.business_id = business_of(r, to);
    // The snapshot is one outlet's: its staff are that outlet's.
    s.outlet_id = to.snapshot ? std::optional<std::string>(to.snapshot->outlet_id) : r.text("outlet_id");
    // The snapshot names a member by "display_name" only; the pull falls
    // back to "name". Either way a member without one is "Staff".
    s.name = (to.snapshot ? r.text("display_name") : r.text("display_name", "name")).value_or("Staff");
    // The code is unique within the business: a member without one gets a
    // code of its own ("sys-" and its id), so that two such members never
    // take each other's place. "quick_code" wins while it is a text, even an
    // empty one.
    s.staff_code = r.text("quick_code", "staff_code").value_or("");
    if (s.staff_code.empty()) {
        s.staff_code = "sys-" + s.id.value_or("");
        r.measure("staff_code", s.staff_code);
    }
    // The hash as the cloud computed it. Without one the snapshot stores
    // none and the pull the empty hash (neither lets a PIN match).
    s.pin_hash = r.text("pin_hash");
    if (!s.pin_hash && !to.snapshot) s.pin_hash = std::string();
    // Both of the cloud's names of the role; the merge stores the id of the
    // role they name here.
    s.role_slug = r.text("role_slug");
    s.role_id = r.text("role_id");
    s.is_active = r.flag("is_active").value_or(true);
    s.user_id = r.text("user_id");
    stamp(s, r, to);
    return {std::move(s), r.problem()};
}

Converted<outlets::CloudOutlet> outlet(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    outlets::CloudOutlet o;
    // Read in the order of the pull's statement, so that the first text out
    // of bounds is the same one whatever the row holds.
    o.id = id_of(r, to);
    o.business_id = business_of(r, to);
    o.name = name_of(r, to, "Outlet");
    o.address = r.text("address");
    o.city = r.text("city");
    o.state = r.text("state");
    o.pincode = r.text("pincode");
    o.phone = r.text("phone");
    o.bill_number_prefix = r.text("bill_number_prefix");
    o.fssai_no = r.text("fssai_no");
    o.takeaway_whatsapp_phone = r.text("takeaway_whatsapp_phone");
    o.slug = r.text("slug");
    o.currency = r.text("currency");
    o.timezone = r.text("timezone");
    o.date_format = r.text("date_format");
    o.time_format = r.text("time_format");
    // The snapshot's flags are JSON booleans only; the pull also takes an
    // integer (true unless 0), under either key where there are two.
    if (to.snapshot) {
        o.takeaway_public = r.flag("takeaway_public").value_or(false);
        o.hide_kot = r.flag("hide_kot").value_or(false);
        o.disable_gst = r.flag("disable_gst", "disableGst").value_or(false);
        o.enable_barcode_scanner = r.flag("enable_barcode_scanner", "enableBarcodeScanner").value_or(false);
        o.active = r.flag("active").value_or(true);
    } else {
        o.takeaway_public = r.lenient_flag("takeaway_public").value_or(false);
        o.hide_kot = r.lenient_flag("hide_kot").value_or(false);
        o.disable_gst = r.lenient_flag("disable_gst", "disableGst").value_or(false);
        o.enable_barcode_scanner = r.lenient_flag("enable_barcode_scanner", "enableBarcodeScanner").value_or(false);
        o.active = r.lenient_flag("active").value_or(true);
    }
    // The snapshot also takes the layout from "posLayout"; the pull reads
    // "pos_layout" only.
    o.pos_layout = (to.snapshot ? r.text("pos_layout", "posLayout") : r.text("pos_layout")).value_or("touch");
    // The snapshot takes "settings" as an object or a string only (anything
    // else stores "{}"); the pull takes any value but null as its JSON text.
    const auto* settings = value_of(row, "settings");
    if (!to.snapshot || (settings != nullptr && (settings->is_object() || settings->is_string()))) {
        o.settings = r.json_text("settings").value_or("{}");
    } else {
        o.settings = "{}";
    }
    o.operating_hours = r.json_text("operating_hours").value_or("{}");
    o.eod_mode = r.text("eod_mode").value_or("single");
    o.eod_close_mode = r.text("eod_close_mode").value_or("soft");
    o.gstin = r.text("gstin");
    // The tax columns are the pull's only: the snapshot's store leaves them
    // to the stored row (a new row takes the table's defaults).
    o.country_code = r.text("country_code").value_or("IN");
    o.tax_regime = r.text("tax_regime").value_or("india_gst");
    o.tax_number = r.text("tax_number");
    o.bill_year_mode = r.text("bill_year_mode").value_or("india_fy");
    o.has_secondary_tax = r.flag("has_secondary_tax").value_or(false);
    o.secondary_tax_label = r.text("secondary_tax_label");
    o.secondary_tax_rate = r.number("secondary_tax_rate").value_or(0.0);
    o.compounding = r.flag("compounding").value_or(false);
    o.created_at = time_of(r, "created_at", to);
    o.updated_at = time_of(r, "updated_at", to);
    return {std::move(o), r.problem()};
}

Converted<roles::CloudRole> role(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    roles::CloudRole role;
    // A role may come with capitalised keys: the snapshot reads the lower-case
    // key first, the pull the capitalised one.
    if (to.snapshot) {
        role.id = r.text("id", "ID").value_or("");
        role.business_id = to.snapshot->business_id;
        // A snapshot role without a name is named by its id, one without a
        // slug is "role".
        role.name = r.text("name", "Name").value_or(*role.id);
        role.slug = r.text("slug", "Slug").value_or("role");
    } else {
        role.id = r.text("ID", "id");
        role.business_id = r.text("BusinessID", "business_id");
        role.name = r.text("Name", "name").value_or("");
        role.slug = r.text("Slug", "slug").value_or("");
    }
    // The permissions as JSON text, from "permissions" while that key is
    // there (even as null). Without a value the snapshot stores the text
    // null, the pull none.
    role.permissions = r.present("permissions") ? r.serialised("permissions") : r.serialised("Permissions");
    if (!role.permissions && to.snapshot) role.permissions = "null";
    // The snapshot's roles carry the time of the run instead (the table's
    // default), so that any change the cloud makes after it wins.
    if (!to.snapshot) {
        role.created_at = r.text("CreatedAt", "created_at");
        role.updated_at = r.text("UpdatedAt", "updated_at");
    }
    return {std::move(role), r.problem()};
}

Converted<outlets::CloudSetting> setting(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    outlets::CloudSetting s;
    s.business_id = business_of(r, to);
    s.key = r.text("key");
    // The value as JSON text; absent or null, the text null. The snapshot
    // keeps a string in its quotes, the pull stores it as it stands (so that
    // the string "true" and the boolean true store the same); the readers of
    // a setting take either.
    s.value = (to.snapshot ? r.serialised("value") : r.json_text("value")).value_or("null");
    // The snapshot's setting goes in under a new id, stamped with the time
    // of its run: the cloud's id and times are not read.
    if (!to.snapshot) {
        s.id = r.text("id");
        s.created_at = r.text("created_at");
        s.updated_at = r.text("updated_at");
    }
    return {std::move(s), r.problem()};
}

Converted<inventory::CloudLevel> stock_level(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    inventory::CloudLevel l;
    // A level without an item is written by the snapshot, which the database
    // refuses, and skipped by the stock snapshot.
    l.item_id = r.text("item_id");
    l.current_quantity = r.number("current_quantity").value_or(0.0);
    l.unit = r.text("unit").value_or("pcs");
    l.min_quantity = r.number("min_quantity");
    if (to.snapshot) {
        // The snapshot's level is its outlet's, under the row's id; without a
        // reorder level it stores 0, where the stock snapshot clears it.
        l.id = id_of(r, to);
        l.business_id = to.snapshot->business_id;
        l.outlet_id = to.snapshot->outlet_id;
        l.min_quantity = l.min_quantity.value_or(0.0);
        l.updated_at = time_of(r, "updated_at", to);
    }
    // The stock snapshot's level goes in under an id of its own (a stored
    // level keeps its id), stamped with the time the levels are taken.
    return {std::move(l), r.problem()};
}

}  // namespace plivon::sync::cloud_rows
