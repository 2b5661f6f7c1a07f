#pragma once
// The migration scripts of migrations/*.sql, compiled into the program byte
// for byte by a file the build generates (cmake/Migrations.cmake). Version and
// description come from the file name: "042_some_words.sql" is version 42,
// description "some words".

#include <cstdint>
#include <span>
#include <string_view>

namespace plivon::db {

struct EmbeddedMigrationFile {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// In ascending version order.
std::span<const EmbeddedMigrationFile> embedded_migration_files() noexcept;

}  // namespace plivon::db
