#pragma once
// The export of unsynced rows: before a till throws a business's local data
// away, every change the cloud has not received yet is written to one JSON
// file a person can still find, each outbox row with its entity's current
// payload. The export reads, writes the file and reports; it changes nothing
// in the database.
//
// The caller checks, inside the transaction that then clears the data, that
// it discards exactly what the file holds: every queued (type, id) must be in
// `keys`, and each row's fingerprint, computed again there with
// sha256_fingerprint_hex, must equal the one in `fingerprints`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::outbox {

// What reading an entity's current payload gave: the payload, nothing (the
// row is gone, or the type has no payload), or the failure's text.
using FetchOutcome = std::expected<std::optional<nlohmann::json>, std::string>;
// Reads the current payload of an outbox row's entity on the connection it is
// given (the push's payload reader).
using EntityFetcher =
    std::function<FetchOutcome(db::Connection& conn, std::string_view entity_type, std::string_view entity_id)>;

// SHA-256, as 64 lower-case hex characters, of the operation, a line feed and
// the fetch's state: "none", "unreadable:" and the error text, or the payload
// as compact JSON. Equal fingerprints mean the same operation and payload.
std::string sha256_fingerprint_hex(std::string_view operation, const FetchOutcome& fetched);

using ExportKey = std::pair<std::string, std::string>;  // (entity_type, entity_id)

struct UnsyncedExportResult {
    std::filesystem::path path;
    std::set<ExportKey> keys;
    std::map<ExportKey, std::string> fingerprints;
    std::size_t row_count = 0;
};

// Whose rows the file holds: the business the queue belongs to and the
// selected outlet, none when unknown.
struct ExportOwner {
    std::optional<std::string> business_id;
    std::optional<std::string> outlet_id;
};

// Writes every `pending_sync` row, in the order the push sends them, to
// `path` (through write_export_file). A row whose payload cannot be read is
// written with its `payload_error`, and the export then fails naming those
// rows; the file stays. Secrets in payloads (PIN hashes, passwords, tokens:
// base::redact_json_secrets) are written as "[redacted]"; the fingerprints are
// of the payloads as read.
std::expected<UnsyncedExportResult, std::string> export_unsynced_operations(db::DbPool& pool,
                                                                            const std::filesystem::path& path,
                                                                            const EntityFetcher& fetch,
                                                                            const ExportOwner& owner,
                                                                            std::chrono::system_clock::time_point now);

// Writes the export safely: the folder is made when missing (owner only), the
// bytes go to the sibling "<name>.json.part" (0600), which is flushed and
// moved over `path`; the file is read back and its `rows` must hold
// `expected_rows` elements. `path` never holds a partly written file.
std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view bytes,
                                                   std::size_t expected_rows);

// "<data folder>/unsynced-exports/unsynced-sales-<UTC %Y%m%dT%H%M%S.mmmZ>.json".
std::filesystem::path default_export_path(const std::filesystem::path& data_dir,
                                          std::chrono::system_clock::time_point now);

}  // namespace plivon::outbox
