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
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {
namespace {

// The snapshot writes every row it carries, one without a name under a
// stand-in; the pull leaves it without one, so that the database refuses
// the row (the name is NOT NULL) and the pull reports it as the row's
// failure.
void stand_in(std::optional<std::string>& name, std::string_view stand_in) {
    if (!name) name = std::string(stand_in);
}

// The snapshot stores the epoch for a time it did not get, or got empty, so
// that any later pulled row replaces the row.
void epoch_unless_given(std::optional<std::string>& time) {
    if (!time || time->empty()) time = std::string(kEpoch);
}

// The low 32 bits of an integer, as a signed value.
std::int64_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace

Converted<catalogue::CloudCategory> category(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto c = read_columns<catalogue::CloudCategory>(r);
    if (to.snapshot) {
        // The snapshot may name a category by its "uuid".
        if (!c.id) c.id = r.text("uuid").value_or("");
        c.business_id = to.snapshot->business_id;
        stand_in(c.name, "Unnamed");
        epoch_unless_given(c.created_at);
        epoch_unless_given(c.updated_at);
    }
    return {std::move(c), r.problem()};
}

Converted<catalogue::CloudItem> item(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto i = read_columns<catalogue::CloudItem>(r);
    if (to.snapshot) {
        i.id = i.id.value_or("");
        i.business_id = to.snapshot->business_id;
        stand_in(i.name, "Unnamed");
        // Without an MRP, or a display order (or with one that is no
        // integer, 3.0 too), the snapshot stores 0 and the pull none.
        i.mrp = i.mrp.value_or(0.0);
        i.display_order = i.display_order.value_or(0);
        epoch_unless_given(i.created_at);
        epoch_unless_given(i.updated_at);
    }
    return {std::move(i), r.problem()};
}

// The snapshot's variants and add-ons are of its run's business; their
// times are the run's (the table's default).
Converted<catalogue::CloudVariant> variant(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto v = read_columns<catalogue::CloudVariant>(r);
    if (to.snapshot) {
        v.id = v.id.value_or("");
        v.business_id = to.snapshot->business_id;
        stand_in(v.name, "Default");
    } else {
        // The pull keeps a variant's display order to 32 bits (its low 32
        // bits); the snapshot stores it whole.
        v.display_order = low_32_bits(v.display_order);
    }
    return {std::move(v), r.problem()};
}

Converted<catalogue::CloudAddon> addon(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto a = read_columns<catalogue::CloudAddon>(r);
    if (to.snapshot) {
        a.id = a.id.value_or("");
        a.business_id = to.snapshot->business_id;
        stand_in(a.name, "Extra");
    }
    return {std::move(a), r.problem()};
}

Converted<catalogue::CloudOverride> outlet_override(const nlohmann::json& row, std::string_view parent_key,
                                                    const Target& to) {
    Reader r(row);
    auto o = read_columns<catalogue::CloudOverride>(r, [&](std::string_view field, catalogue::CloudOverride& out) {
        if (field == "parent_id") out.parent_id = r.text(parent_key);
    });
    if (to.snapshot) {
        // The snapshot writes an override without its ids under empty ones.
        o.parent_id = o.parent_id.value_or("");
        o.outlet_id = o.outlet_id.value_or("");
        epoch_unless_given(o.created_at);
        epoch_unless_given(o.updated_at);
        o.business_id = to.snapshot->business_id;
    }
    return {std::move(o), r.problem()};
}

// The snapshot's modifiers carry the time of the run (the table's default).
Converted<catalogue::CloudModifier> modifier(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto m = read_columns<catalogue::CloudModifier>(r);
    if (to.snapshot) {
        m.id = m.id.value_or("");
        m.business_id = to.snapshot->business_id;
        stand_in(m.name, "");
        // The snapshot keeps a modifier's display order to 32 bits (its low
        // 32 bits); the pull stores it whole.
        m.display_order = low_32_bits(m.display_order);
    }
    return {std::move(m), r.problem()};
}

Converted<customers::CloudCustomer> customer(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto c = read_columns<customers::CloudCustomer>(r);
    if (to.snapshot) {
        c.id = c.id.value_or("");
        c.business_id = to.snapshot->business_id;
        stand_in(c.name, "Unnamed");
        epoch_unless_given(c.created_at);
        epoch_unless_given(c.updated_at);
    }
    return {std::move(c), r.problem()};
}

Converted<tables::CloudTable> venue_table(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    // No empty id here: the snapshot skips a table without a text id.
    auto t = read_columns<tables::CloudTable>(r);
    // The snapshot also takes a table's outlet from "outletId", its number
    // from "name" and its seats from "capacity" (a "seats" that is no
    // integer, 4.0 or "4", passes on to it); a business-wide table of the
    // snapshot stands in the snapshot's outlet. The pull reads only
    // "outlet_id", "table_number" and "seats", and leaves a table without an
    // outlet or a number to the database, which refuses it.
    if (to.snapshot) {
        t.business_id = to.snapshot->business_id;
        t.outlet_id = r.text("outlet_id", "outletId").value_or(to.snapshot->outlet_id);
        t.table_number = r.text("table_number", "name");
        t.seats = r.integer("seats", "capacity").value_or(tables::CloudTable{}.seats);
        epoch_unless_given(t.created_at);
        epoch_unless_given(t.updated_at);
    }
    return {std::move(t), r.problem()};
}

Converted<staff::CloudStaffMember> staff_member(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto s = read_columns<staff::CloudStaffMember>(r, [&](std::string_view field, staff::CloudStaffMember& out) {
        // The code is unique within the business: a member without one gets
        // a code of its own ("sys-" and its id), so that two such members
        // never take each other's place. "quick_code" wins while it is a
        // text, even an empty one.
        if (field != "staff_code") return;
        out.staff_code = r.text("quick_code", "staff_code").value_or("");
        if (out.staff_code.empty()) {
            out.staff_code = "sys-" + out.id.value_or("");
            r.measure("staff_code", out.staff_code);
        }
    });
    if (to.snapshot) {
        // The snapshot writes a member without an id under the empty one. It
        // is one outlet's: its staff are that outlet's. It names a member by
        // "display_name" only (the pull falls back to "name"); either way a
        // member without one is "Staff".
        s.id = s.id.value_or("");
        s.business_id = to.snapshot->business_id;
        s.outlet_id = to.snapshot->outlet_id;
        s.name = r.text("display_name").value_or("Staff");
        epoch_unless_given(s.created_at);
        epoch_unless_given(s.updated_at);
    } else {
        // The hash as the cloud computed it. Without one the snapshot stores
        // none and the pull the empty hash (neither lets a PIN match).
        s.pin_hash = s.pin_hash.value_or("");
    }
    return {std::move(s), r.problem()};
}

Converted<outlets::CloudOutlet> outlet(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto o = read_columns<outlets::CloudOutlet>(r);
    if (to.snapshot) {
        const outlets::CloudOutlet defaults;
        o.id = o.id.value_or("");
        o.business_id = to.snapshot->business_id;
        stand_in(o.name, "Outlet");
        // The snapshot's flags are JSON booleans only (the pull also takes an
        // integer), under either key where there are two.
        o.takeaway_public = r.flag("takeaway_public").value_or(defaults.takeaway_public);
        o.hide_kot = r.flag("hide_kot").value_or(defaults.hide_kot);
        o.disable_gst = r.flag("disable_gst", "disableGst").value_or(defaults.disable_gst);
        o.enable_barcode_scanner = r.flag("enable_barcode_scanner", "enableBarcodeScanner")
                                       .value_or(defaults.enable_barcode_scanner);
        o.active = r.flag("active").value_or(defaults.active);
        // It also takes the layout from "posLayout" (the pull reads
        // "pos_layout" only), and "settings" as an object or a string only
        // (anything else stores "{}"; the pull takes any value but null as
        // its JSON text).
        o.pos_layout = r.text("pos_layout", "posLayout").value_or(defaults.pos_layout);
        const auto* settings = value_of(row, "settings");
        if (settings == nullptr || !(settings->is_object() || settings->is_string())) o.settings = defaults.settings;
        epoch_unless_given(o.created_at);
        epoch_unless_given(o.updated_at);
    }
    return {std::move(o), r.problem()};
}

Converted<roles::CloudRole> role(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto role = read_columns<roles::CloudRole>(r, [&](std::string_view field, roles::CloudRole& out) {
        // The permissions as JSON text, from "permissions" while that key is
        // there (even as null).
        if (field == "permissions") {
            out.permissions = r.present("permissions") ? r.serialised("permissions") : r.serialised("Permissions");
        }
    });
    if (to.snapshot) {
        // The snapshot reads the lower-case key first. A snapshot role
        // without a name is named by its id, one without a slug is "role".
        role.id = r.text("id", "ID").value_or("");
        role.business_id = to.snapshot->business_id;
        role.name = r.text("name", "Name").value_or(*role.id);
        role.slug = r.text("slug", "Slug").value_or("role");
        // Without permissions the snapshot stores the text null, the pull none.
        if (!role.permissions) role.permissions = "null";
        // The snapshot's roles carry the time of the run instead (the table's
        // default), so that any change the cloud makes after it wins.
        role.created_at.reset();
        role.updated_at.reset();
    }
    return {std::move(role), r.problem()};
}

Converted<outlets::CloudSetting> setting(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    auto s = read_columns<outlets::CloudSetting>(r);
    if (to.snapshot) {
        s.business_id = to.snapshot->business_id;
        // The snapshot keeps a string value in its quotes, the pull stores it
        // as it stands (so that the string "true" and the boolean true store
        // the same); the readers of a setting take either.
        s.value = r.serialised("value").value_or(outlets::CloudSetting{}.value);
        // The snapshot's setting goes in under a new id, stamped with the
        // time of its run: the cloud's id and times are not read.
        s.id.reset();
        s.created_at.reset();
        s.updated_at.reset();
    }
    return {std::move(s), r.problem()};
}

Converted<inventory::CloudLevel> stock_level(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    // A level without an item is written by the snapshot, which the database
    // refuses, and skipped by the stock snapshot.
    auto l = read_columns<inventory::CloudLevel>(r);
    if (to.snapshot) {
        // The snapshot's level is its outlet's, under the row's id; without a
        // reorder level it stores 0, where the stock snapshot clears it.
        l.id = l.id.value_or("");
        l.business_id = to.snapshot->business_id;
        l.outlet_id = to.snapshot->outlet_id;
        l.min_quantity = l.min_quantity.value_or(0.0);
        epoch_unless_given(l.updated_at);
    } else {
        // The stock snapshot's level goes in under an id of its own (a
        // stored level keeps its id), stamped with the time the levels are
        // taken.
        l.id.reset();
        l.updated_at.reset();
    }
    return {std::move(l), r.problem()};
}

}  // namespace plivon::sync::cloud_rows
