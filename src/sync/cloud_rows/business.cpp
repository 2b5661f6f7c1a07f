#include "sync/cloud_rows/business.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::sync::cloud_rows {

namespace {

std::optional<std::string> read_selected_business(db::Connection& conn) {
    auto value = runtime::cloud_state_read(conn, runtime::keys::kSelectedBusinessId);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return std::move(*value);
}

// The innermost PageBusiness of this thread.
thread_local PageBusiness* current_page = nullptr;

}  // namespace

std::optional<std::string> selected_business(db::Connection& conn) {
    for (const PageBusiness* page = current_page; page != nullptr; page = page->outer()) {
        if (page->connection() == &conn) return page->business();
    }
    return read_selected_business(conn);
}

PageBusiness::PageBusiness(db::Connection& conn)
    : conn_(&conn), business_(read_selected_business(conn)), outer_(current_page) {
    current_page = this;
}

PageBusiness::~PageBusiness() { current_page = outer_; }

std::optional<std::string> foreign_business_refusal(const std::optional<std::string>& row_business,
                                                    const std::optional<std::string>& expected) {
    if (!row_business || !expected || *row_business == *expected) return std::nullopt;
    return fmt::format("the row belongs to business {}, not to this till's business {}", *row_business, *expected);
}

}  // namespace plivon::sync::cloud_rows
