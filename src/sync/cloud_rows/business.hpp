#pragma once
// Whose rows the pull takes: the business this till works for (read once per
// page) and the refusal of a row that names another.

#include <optional>
#include <string>

#include "db/connection.hpp"

namespace plivon::sync::cloud_rows {

// The business this till works for (`selected_business_id`), read on the
// caller's connection; none when none is selected or it cannot be read.
// Within a PageBusiness of the same connection, the value it read.
std::optional<std::string> selected_business(db::Connection& conn);

// The business read once for the rows of a page, on the page's transaction:
// while it lives, selected_business on that connection (on this thread)
// gives the value read when it began instead of reading it again for every
// row. The transaction holds the writer and no row's apply changes the
// selected business, so the value cannot change under it.
class PageBusiness {
public:
    explicit PageBusiness(db::Connection& conn);
    ~PageBusiness();
    PageBusiness(const PageBusiness&) = delete;
    PageBusiness& operator=(const PageBusiness&) = delete;

    const db::Connection* connection() const { return conn_; }
    const std::optional<std::string>& business() const { return business_; }
    // The page this one began inside, if any.
    const PageBusiness* outer() const { return outer_; }

private:
    const db::Connection* conn_;
    std::optional<std::string> business_;
    PageBusiness* outer_;
};
// The refusal of a row that names a business other than `expected`: none
// when it names none, or the same, or nothing is expected.
std::optional<std::string> foreign_business_refusal(const std::optional<std::string>& row_business,
                                                    const std::optional<std::string>& expected);

}  // namespace plivon::sync::cloud_rows
