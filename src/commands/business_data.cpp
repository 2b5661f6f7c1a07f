// The commands of the business switch (the drain status, the export path,
// the clear), the demo data, and the window's save of an export file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "areas/business_data/service.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "db/connection.hpp"
#include "outbox/export.hpp"
#include "platform/shell.hpp"
#include "sync/payloads.hpp"
#include "sync/push.hpp"

namespace plivon::commands {

business_data::SyncCalls business_data_sync_calls() {
    business_data::SyncCalls calls;
    // The payload the push would send, in the export's terms.
    calls.fetch_entity = [](db::Connection& conn, std::string_view type, std::string_view id) -> outbox::FetchOutcome {
        sync::FetchOutcome fetched = sync::fetch_entity(conn, type, id);
        if (auto* payload = std::get_if<nlohmann::json>(&fetched)) return std::optional<nlohmann::json>(*payload);
        if (auto* error = std::get_if<sync::FetchError>(&fetched)) return std::unexpected(error->text);
        return std::optional<nlohmann::json>();
    };
    calls.is_parent_missing_error = &sync::is_parent_missing_error;
    calls.device_token_fresh_for = &sync::device_token_fresh_for;
    return calls;
}

namespace {

std::unexpected<Failure> fail(const std::string& text) { return std::unexpected(Failure::text(text)); }

BodyResult unsynced_export_path(Context& c) {
    return json_text(nlohmann::json(business_data::default_unsynced_export_path(*c.state).string()));
}

BodyResult clear_business_data_body(Context& c) {
    business_data::ClearRequest request;
    request.allow_unsynced = c.args.optional_flag("allowUnsynced").value_or(false);
    request.export_path = c.args.optional_text("exportPath");
    request.confirmed_count = c.args.optional_count("confirmedCount");
    auto cleared = business_data::clear_business_data(*c.state, request, business_data_sync_calls());
    if (!cleared) return fail(cleared.error());
    return *cleared ? json_text(nlohmann::json(**cleared)) : std::string("null");
}

BodyResult get_switch_drain_status(Context& c) {
    auto status = business_data::switch_drain_status(*c.state, business_data_sync_calls());
    if (!status) return fail(status.error());
    return status->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BodyResult seed_demo_data(Context& c) {
    auto seeded = business_data::insert_demo_data(*c.state);
    if (!seeded) return fail(seeded.error());
    return json_text(nlohmann::json(*seeded));
}

// The window's save dialog, then the text written to the chosen file as its
// bytes: a new file is created, an existing one replaced whole. Headless
// there is no dialog to show, which is a dialog nobody chose a file in:
// nothing is written.
BodyResult save_export_file(Context& c) {
    auto host = c.shell.window_host();
    if (!host) return std::string("false");
    platform::FileDialogSpec spec;
    spec.kind = platform::FileDialogSpec::Kind::save_file;
    spec.suggested_name = c.args.text("filename");
    spec.filter_name = "CSV Files";
    spec.filter_extension = "csv";
    auto choice = host->choose_file(spec);
    if (!choice) return fail(choice.error());
    switch (choice->kind) {
        case platform::FileChoice::Kind::cancelled: return std::string("false");
        case platform::FileChoice::Kind::not_local: return fail("Invalid path selected");
        case platform::FileChoice::Kind::chosen: break;
    }
    if (auto written = business_data::write_export_content(choice->path, c.args.text("content")); !written)
        return fail(written.error());
    return std::string("true");
}

}  // namespace

void register_business_data_bodies(BodyMap& bodies) {
    bodies.emplace("unsynced_export_path", unsynced_export_path);
    bodies.emplace("clear_business_data", clear_business_data_body);
    bodies.emplace("get_switch_drain_status", get_switch_drain_status);
    bodies.emplace("seed_demo_data", seed_demo_data);
    bodies.emplace("save_export_file", save_export_file);
}

}  // namespace plivon::commands
