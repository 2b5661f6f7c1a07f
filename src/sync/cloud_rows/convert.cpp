#include "sync/cloud_rows/convert.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/catalogue/records.hpp"
#include "areas/customers/records.hpp"
#include "areas/staff/records.hpp"
#include "areas/tables/records.hpp"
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
    // A category the cloud holds without a name still holds its items.
    c.name = r.text("name").value_or("Unnamed");
    c.display_order = r.integer("display_order").value_or(0);
    c.active = r.flag("active").value_or(true);
    c.printer_group_id = r.text("printer_group_id");
    stamp(c, r, to);
    return {std::move(c), r.problem()};
}

Converted<catalogue::CloudModifier> modifier(const nlohmann::json& row, const Target& to) {
    Reader r(row);
    catalogue::CloudModifier m;
    m.id = id_of(r, to);
    m.business_id = business_of(r, to);
    m.name = r.text("name").value_or("");
    // Kept as a 32-bit value: its low 32 bits.
    m.display_order = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.integer("display_order").value_or(0)));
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
    // A customer the cloud holds without a name is still a customer.
    c.name = r.text("name").value_or("Unnamed");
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
    t.outlet_id = r.text("outlet_id", "outletId");
    // A business-wide table of the snapshot stands in the snapshot's outlet.
    if (!t.outlet_id && to.snapshot) t.outlet_id = to.snapshot->outlet_id;
    t.table_number = r.text("table_number", "name");
    // A "seats" that is no integer (4.0, "4") passes on to "capacity".
    t.seats = r.integer("seats", "capacity").value_or(2);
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
    s.name = r.text("display_name", "name").value_or("Staff");
    // The code is unique within the business: a member without one gets a
    // code of its own ("sys-" and its id), so that two such members never
    // take each other's place. "quick_code" wins while it is a text, even an
    // empty one.
    s.staff_code = r.text("quick_code", "staff_code").value_or("");
    if (s.staff_code.empty()) {
        s.staff_code = "sys-" + s.id.value_or("");
        r.measure("staff_code", s.staff_code);
    }
    // The hash as the cloud computed it; none (no PIN) when it sent none.
    s.pin_hash = r.text("pin_hash");
    // The role's slug when the cloud sends one, else its id: sign-in matches
    // either.
    s.role_id = r.text("role_slug", "role_id");
    s.is_active = r.flag("is_active").value_or(true);
    s.user_id = r.text("user_id");
    stamp(s, r, to);
    return {std::move(s), r.problem()};
}

}  // namespace plivon::sync::cloud_rows
