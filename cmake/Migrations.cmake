# Embeds migrations/*.sql into the program byte for byte.
#
# Included by the top CMakeLists: adds a build step that writes
# generated/db/embedded_migrations.cpp (re-run whenever a .sql file or this
# file changes; a new or removed .sql file re-runs the configure step) and
# appends it to PLIVON_GENERATED_SOURCES.
#
# Run as a script (cmake -DMIGRATIONS_DIR=... -DOUTPUT=... -P Migrations.cmake)
# it does the generating: "042_some_words.sql" becomes version 42 with the
# description "some words".

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT MIGRATIONS_DIR OR NOT OUTPUT)
    message(FATAL_ERROR "Migrations.cmake: MIGRATIONS_DIR and OUTPUT are required")
  endif()

  file(GLOB _files "${MIGRATIONS_DIR}/*.sql")
  set(_keys "")
  foreach(_file IN LISTS _files)
    get_filename_component(_name "${_file}" NAME)
    if(NOT _name MATCHES "^([0-9]+)_([^/]+)\\.sql$")
      message(FATAL_ERROR "migration file name must be NNN_description.sql: ${_name}")
    endif()
    set(_digits "${CMAKE_MATCH_1}")
    set(_desc "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "^0+([0-9])" "\\1" _version "${_digits}")
    string(LENGTH "${_version}" _len)
    if(_len GREATER 18)
      message(FATAL_ERROR "migration version too large: ${_name}")
    endif()
    # Zero-padded key so that the list sorts by number, not by text.
    set(_key "${_version}")
    while(_len LESS 18)
      string(PREPEND _key "0")
      math(EXPR _len "${_len} + 1")
    endwhile()
    if(DEFINED _version_${_key})
      message(FATAL_ERROR "migration version ${_version} appears twice: ${_version_${_key}} and ${_name}")
    endif()
    set(_version_${_key} "${_name}")
    set(_file_${_key} "${_file}")
    string(REPLACE "_" " " _desc "${_desc}")
    string(REPLACE "\\" "\\\\" _desc "${_desc}")
    string(REPLACE "\"" "\\\"" _desc "${_desc}")
    set(_desc_${_key} "${_desc}")
    set(_num_${_key} "${_version}")
    list(APPEND _keys "${_key}")
  endforeach()
  list(SORT _keys)

  set(_arrays "")
  set(_table "")
  set(_index 0)
  foreach(_key IN LISTS _keys)
    file(READ "${_file_${_key}}" _hex HEX)
    string(LENGTH "${_hex}" _hexlen)
    math(EXPR _size "${_hexlen} / 2")
    if(_size EQUAL 0)
      set(_bytes "0")
    else()
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    endif()
    string(APPEND _arrays "// ${_version_${_key}}\nalignas(8) const unsigned char m${_index}[] = {${_bytes}};\n")
    string(APPEND _table
      "    {${_num_${_key}}, \"${_desc_${_key}}\", std::string_view(reinterpret_cast<const char*>(m${_index}), ${_size})},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()

  if(_index EQUAL 0)
    set(_body "std::span<const EmbeddedMigrationFile> embedded_migration_files() noexcept { return {}; }\n")
  else()
    set(_body "const EmbeddedMigrationFile kFiles[] = {\n${_table}};\n\n}  // namespace\n\nstd::span<const EmbeddedMigrationFile> embedded_migration_files() noexcept { return kFiles; }\n")
    set(_body "namespace {\n\n${_arrays}\n${_body}")
  endif()

  file(WRITE "${OUTPUT}.tmp"
    "// Generated from migrations/*.sql by cmake/Migrations.cmake. Do not edit.\n"
    "#include \"db/embedded_migrations.hpp\"\n\n"
    "namespace plivon::db {\n\n"
    "${_body}\n"
    "}  // namespace plivon::db\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

file(GLOB PLIVON_MIGRATION_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/migrations/*.sql")
set(PLIVON_EMBEDDED_MIGRATIONS_CPP "${CMAKE_BINARY_DIR}/generated/db/embedded_migrations.cpp")
add_custom_command(
  OUTPUT "${PLIVON_EMBEDDED_MIGRATIONS_CPP}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated/db"
  COMMAND "${CMAKE_COMMAND}" "-DMIGRATIONS_DIR=${CMAKE_SOURCE_DIR}/migrations"
          "-DOUTPUT=${PLIVON_EMBEDDED_MIGRATIONS_CPP}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${PLIVON_MIGRATION_FILES} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding ${CMAKE_SOURCE_DIR}/migrations/*.sql"
  VERBATIM)
list(APPEND PLIVON_GENERATED_SOURCES "${PLIVON_EMBEDDED_MIGRATIONS_CPP}")
