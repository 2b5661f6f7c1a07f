/*
 * Builds change events and turns them into the JSON text sent to the tills. The factories set the
 * kind and the fields it uses; frame then picks the wire form by kind. The business and outlet ids
 * steer delivery and are not written into the frame.
 */
#include "runtime/live_events.hpp"
#include <optional>
#include <string>
#include <utility>

#include "json/writer.hpp"

namespace plivon::runtime {

LiveEvent LiveEvent::entities_changed(std::optional<std::string> business_id, std::optional<std::string> outlet_id) {
    LiveEvent e;
    e.kind = Kind::entities_changed;
    e.business_id = std::move(business_id);
    e.outlet_id = std::move(outlet_id);
    return e;
}

LiveEvent LiveEvent::refresh(std::string target, std::optional<std::string> business_id,
                             std::optional<std::string> outlet_id) {
    LiveEvent e;
    e.kind = Kind::refresh_command;
    e.target = std::move(target);
    e.business_id = std::move(business_id);
    e.outlet_id = std::move(outlet_id);
    return e;
}

// Both ids are required here, where the other factories accept events without them.
LiveEvent LiveEvent::barcode_scanned(std::string code, std::string business_id, std::string outlet_id) {
    LiveEvent e;
    e.kind = Kind::barcode_scanned;
    e.payload = std::move(code);
    e.business_id = std::move(business_id);
    e.outlet_id = std::move(outlet_id);
    return e;
}

std::string LiveEvent::frame() const {
    nlohmann::json frame = nlohmann::json::object();
    switch (kind) {
        case Kind::entities_changed:
            // The wire name is singular, unlike the enumerator. The payload is fixed and names no
            // single entity, so the event says only that something changed.
            frame["type"] = "entity_change";
            frame["payload"] = {{"entity_type", "all"},
                                {"operation", "update"},
                                {"entity_uuid", ""},
                                {"data", nlohmann::json::object()}};
            break;
        case Kind::refresh_command:
            frame["type"] = "refresh_command";
            // The nested braces make an object: target "items" gives
            // {"payload":{"target":"items"},"type":"refresh_command"}.
            frame["payload"] = {{"target", target}};
            break;
        case Kind::online_order_received:
            frame["type"] = "online_order_received";
            // Passed on unchanged; no factory here builds this kind, so its creator fills payload
            // itself.
            frame["payload"] = payload;
            break;
        case Kind::data_update:
            frame["type"] = "data_update";
            frame["payload"] = payload;
            break;
        case Kind::barcode_scanned:
            // Spelled with a hyphen where the other types use underscores; the payload is a bare
            // JSON string.
            frame["type"] = "barcode-scanned";
            frame["payload"] = payload;
            break;
    }
    std::string out;
    json::write_value(out, frame);
    return out;
}

}  // namespace plivon::runtime
