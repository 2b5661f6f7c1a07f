/*
 * Writes the queue of unsynced changes to a JSON file and reports what it holds. Queue rows are
 * read first, then each row's payload is fetched, fingerprinted as read, and redacted in a copy
 * that goes into the document. The finished text goes to a temporary file that is flushed, renamed
 * into place and parsed again to count its rows. Failures come back as text, and a payload that
 * can't be read fails the export only after the file is written.
 */
#include "outbox/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/priority.hpp"

namespace plivon::outbox {
namespace {

namespace fs = std::filesystem;

// One `pending_sync` row. The query turns a null attempts into 0, while last_error and
// next_attempt_at stay optional and become JSON null.
struct QueuedRow {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> next_attempt_at;
};
BOOST_DESCRIBE_STRUCT(QueuedRow, (),
                      (entity_type, entity_id, operation, updated_at, attempts, last_error, next_attempt_at))

std::string queue_sql() {
    // Within one priority the oldest change comes first.
    return "SELECT entity_type, entity_id, operation, updated_at, COALESCE(attempts, 0) AS attempts, last_error, "
           "next_attempt_at FROM pending_sync ORDER BY " +
           push_priority_case("entity_type") + " ASC, updated_at ASC";
}

// Turns a failed acquire or an exception from the fetcher into the same error text as a failed
// fetch, so one bad row doesn't stop the export loop from reaching the rest.
FetchOutcome fetch_on_own_connection(db::DbPool& pool, const EntityFetcher& fetch, const QueuedRow& row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    try {
        return fetch(conn->get(), row.entity_type, row.entity_id);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes all the bytes to a new (or emptied) 0600 file and flushes it to disk.
std::expected<void, std::string> write_private(const fs::path& part, std::string_view bytes) {
    // O_NOFOLLOW: a link planted under the temporary name is not followed.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("could not create {}: {}", part.string(), os_error(errno)));
    // A leftover file keeps its old mode through O_TRUNC.
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset
    // 4 with 6 left. An interrupted call is repeated from the same offset.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            return std::unexpected(fmt::format("could not write {}: {}", part.string(), os_error(code)));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the caller renames the file, or a crash could leave the
    // final name on incomplete contents.
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(fmt::format("could not flush {}: {}", part.string(), os_error(code)));
    }
    if (::close(fd) != 0) return std::unexpected(fmt::format("could not flush {}: {}", part.string(), os_error(errno)));
    return {};
}

// A rename changes the folder, so the folder is flushed too for the new name to survive a power
// loss. This is best effort: a failure is not reported.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string sha256_fingerprint_hex(std::string_view operation, const FetchOutcome& fetched) {
    std::string text(operation);
    text += '\n';
    if (!fetched) {
        text += "unreadable:";
        text += fetched.error();
    } else if (!fetched->has_value()) {
        text += "none";
    } else {
        // Object keys are dumped in sorted order, so the order in which the fetcher filled them
        // doesn't change the hash. Invalid UTF-8 is replaced instead of throwing, so such a
        // payload still gets a fingerprint.
        text += (**fetched).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return base::sha256_hex(text);
}

std::expected<UnsyncedExportResult, std::string> export_unsynced_operations(db::DbPool& pool, const fs::path& path,
                                                                            const EntityFetcher& fetch,
                                                                            const ExportOwner& owner,
                                                                            std::chrono::system_clock::time_point now) {
    auto queued = pool.query_all<QueuedRow>(queue_sql());
    if (!queued) return std::unexpected("could not read the queue: " + queued.error().text());

    UnsyncedExportResult result;
    result.path = path;
    std::vector<std::string> unreadable;
    nlohmann::json rows = nlohmann::json::array();
    for (const QueuedRow& row : *queued) {
        const FetchOutcome fetched = fetch_on_own_connection(pool, fetch, row);
        ExportKey key{row.entity_type, row.entity_id};
        // Hashes the fetched value, which the redaction below never touches because it works on a
        // copy. A fingerprint of the redacted text would not match one computed again from the
        // database.
        result.fingerprints[key] = sha256_fingerprint_hex(row.operation, fetched);

        // Both stay null when the fetch succeeds but finds no payload; an error text in
        // payload_error marks a row that could not be read.
        nlohmann::json payload = nullptr;
        nlohmann::json payload_error = nullptr;
        if (!fetched) {
            unreadable.push_back(fmt::format("{} {} ({})", row.entity_type, row.entity_id, fetched.error()));
            payload_error = fetched.error();
        } else if (fetched->has_value()) {
            payload = **fetched;
            base::redact_json_secrets(payload);
        }
        nlohmann::json item = nlohmann::json::object();
        item["attempts"] = row.attempts;
        item["entity_id"] = row.entity_id;
        item["entity_type"] = row.entity_type;
        item["last_error"] = row.last_error ? nlohmann::json(*row.last_error) : nlohmann::json(nullptr);
        item["next_attempt_at"] = row.next_attempt_at ? nlohmann::json(*row.next_attempt_at) : nlohmann::json(nullptr);
        item["operation"] = row.operation;
        item["payload"] = std::move(payload);
        item["payload_error"] = std::move(payload_error);
        item["queued_at"] = row.updated_at;
        rows.push_back(std::move(item));
        // The key is moved only here, after its last use for the fingerprint.
        result.keys.insert(std::move(key));
    }
    // Taken before rows is moved into the document; the read-back check compares the file with
    // this number.
    result.row_count = rows.size();

    nlohmann::json doc = nlohmann::json::object();
    // An unknown owner is written as null, so the field is always present.
    doc["business_id"] = owner.business_id ? nlohmann::json(*owner.business_id) : nlohmann::json(nullptr);
    doc["count"] = rows.size();
    doc["exported_at"] = base::format_rfc3339_offset(now);
    doc["kind"] = "plivon-unsynced-export";
    doc["outlet_id"] = owner.outlet_id ? nlohmann::json(*owner.outlet_id) : nlohmann::json(nullptr);
    doc["rows"] = std::move(rows);

    std::string bytes;
    try {
        // Unlike the fingerprint's dump, this one throws on invalid UTF-8, and the export then
        // ends before any file is created.
        bytes = doc.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("could not encode the export: ") + e.what());
    }
    std::expected<void, std::string> written;
    // Path and string operations can throw; they are turned into an error text like the other
    // failures.
    try {
        written = write_export_file(path, bytes, result.row_count);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("export task failed: ") + e.what());
    }
    if (!written) return std::unexpected(std::move(written.error()));

    // Checked after the write so the file still holds what could be read. The caller gets the
    // error in place of the keys and fingerprints, and so has nothing to match a discard against.
    if (!unreadable.empty()) {
        std::string text = fmt::format("{} row(s) could not be read for the export, so it is not complete: ",
                                       unreadable.size());
        for (std::size_t i = 0; i < unreadable.size(); ++i) {
            if (i > 0) text += "; ";
            text += unreadable[i];
        }
        return std::unexpected(std::move(text));
    }
    return result;
}

std::expected<void, std::string> write_export_file(const fs::path& path, std::string_view bytes,
                                                   std::size_t expected_rows) {
    const fs::path folder = path.parent_path();
    // A bare file name such as "a.json" has no parent path and is refused.
    if (folder.empty()) return std::unexpected(std::string("export path has no folder"));
    std::error_code ec;
    // Only a folder created here gets the owner-only mode; an existing one keeps its permissions.
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), ec.message()));
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    fs::path part = path;
    // Only the last extension is replaced, so "x.123Z.json" becomes "x.123Z.json.part". Staying in
    // the same folder lets the rename swap the file in as one step.
    part.replace_extension("json.part");
    if (auto ok = write_private(part, bytes); !ok) return ok;
    fs::rename(part, path, ec);
    if (ec) return std::unexpected(fmt::format("could not finish {}: {}", path.string(), ec.message()));
    sync_folder(folder);

    // The file is already under its final name here, so a failed check below reports an error but
    // leaves it in place.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("could not read back {}: {}", path.string(), os_error(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("could not read back {}: {}", path.string(), os_error(errno)));
    nlohmann::json back;
    try {
        back = nlohmann::json::parse(content.str());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("the export at {} does not read back: {}", path.string(), e.what()));
    }
    // Stays 0 when the document is no object or has no rows array.
    std::size_t found = 0;
    if (back.is_object() && back.contains("rows") && back["rows"].is_array()) found = back["rows"].size();
    if (found != expected_rows) {
        return std::unexpected(
            fmt::format("the export at {} holds {} rows, expected {}", path.string(), found, expected_rows));
    }
    return {};
}

fs::path default_export_path(const fs::path& data_dir, std::chrono::system_clock::time_point now) {
    // "2026-12-17T10:33:00.123Z" -> "20261217T103300.123Z"
    std::string stamp = base::format_rfc3339_millis(now);
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    // The stamp keeps its milliseconds, so exports made at different milliseconds get different
    // names.
    return data_dir / "unsynced-exports" / ("unsynced-sales-" + stamp + ".json");
}

}  // namespace plivon::outbox
