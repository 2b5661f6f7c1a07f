# Builds the admin panel's files (web/admin/) into the program as a
# read-only tree keyed by relative path, in stored order (sorted paths, each
# directory before its own entries).
#
# Included by the top CMakeLists: adds a build step that writes
# generated/http/admin_tree.cpp (re-run whenever a file of web/admin or
# this file changes; a new or removed file re-runs the configure step) and
# appends it to PLIVON_GENERATED_SOURCES.
#
# Run as a script (cmake -DADMIN_DIR=... -DOUTPUT=... -P AdminTree.cmake) it
# does the generating.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT ADMIN_DIR OR NOT OUTPUT)
    message(FATAL_ERROR "AdminTree.cmake: ADMIN_DIR and OUTPUT are required")
  endif()

  set(_entries "")
  if(IS_DIRECTORY "${ADMIN_DIR}")
    file(GLOB_RECURSE _entries LIST_DIRECTORIES true RELATIVE "${ADMIN_DIR}" "${ADMIN_DIR}/*")
  endif()
  list(SORT _entries)

  set(_arrays "")
  set(_table "")
  set(_index 0)
  foreach(_rel IN LISTS _entries)
    set(_full "${ADMIN_DIR}/${_rel}")
    string(REPLACE "\\" "\\\\" _lit "${_rel}")
    string(REPLACE "\"" "\\\"" _lit "${_lit}")
    if(IS_DIRECTORY "${_full}")
      string(APPEND _table "    {\"${_lit}\", true, nullptr, 0},\n")
    else()
      if(_rel STREQUAL "index.html")
        # The page names the program's version, filled in here so the
        # built-in page always matches the program that serves it.
        file(READ "${_full}" _text)
        string(REPLACE "@PLIVON_VERSION@" "${VERSION}" _text "${_text}")
        file(WRITE "${OUTPUT}.page" "${_text}")
        file(READ "${OUTPUT}.page" _hex HEX)
        file(REMOVE "${OUTPUT}.page")
      else()
        file(READ "${_full}" _hex HEX)
      endif()
      string(LENGTH "${_hex}" _hexlen)
      math(EXPR _size "${_hexlen} / 2")
      if(_size EQUAL 0)
        set(_bytes "0")
      else()
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
      endif()
      string(APPEND _arrays "// ${_rel}\nalignas(8) const unsigned char f${_index}[] = {${_bytes}};\n")
      string(APPEND _table "    {\"${_lit}\", false, f${_index}, ${_size}},\n")
      math(EXPR _index "${_index} + 1")
    endif()
  endforeach()

  if(_table STREQUAL "")
    set(_body "std::span<const AdminTreeEntry> builtin_admin_tree() noexcept { return {}; }\n")
  else()
    set(_body "namespace {\n\n${_arrays}\nconst AdminTreeEntry kTree[] = {\n${_table}};\n\n}  // namespace\n\nstd::span<const AdminTreeEntry> builtin_admin_tree() noexcept { return kTree; }\n")
  endif()

  file(WRITE "${OUTPUT}.tmp"
    "// Generated from web/admin/ by cmake/AdminTree.cmake. Do not edit.\n"
    "#include \"http/static_files.hpp\"\n\n"
    "namespace plivon::http {\n\n"
    "${_body}\n"
    "}  // namespace plivon::http\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

file(GLOB_RECURSE PLIVON_ADMIN_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/web/admin/*")
set(PLIVON_ADMIN_TREE_CPP "${CMAKE_BINARY_DIR}/generated/http/admin_tree.cpp")
add_custom_command(
  OUTPUT "${PLIVON_ADMIN_TREE_CPP}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated/http"
  COMMAND "${CMAKE_COMMAND}" "-DADMIN_DIR=${CMAKE_SOURCE_DIR}/web/admin"
          "-DOUTPUT=${PLIVON_ADMIN_TREE_CPP}" "-DVERSION=${PROJECT_VERSION}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${PLIVON_ADMIN_FILES} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Building web/admin into the program"
  VERBATIM)
list(APPEND PLIVON_GENERATED_SOURCES "${PLIVON_ADMIN_TREE_CPP}")
