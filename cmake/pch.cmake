# Precompiled headers for the whole build.
#
# Nearly every unit includes the standard library and nlohmann-json (directly or
# through jsonval), and parsing them was a large share of each light unit's
# compile time; one precompiled header, built once by corvel_pch, is reused by
# every C++ target of the project. Heavy units (Asio coroutines, Beast) are
# dominated by code generation and gain little; they are not singled out.
#
# GCC only (the fuzzers' clang build goes without). A unit whose flags do not
# match the header's falls back to parsing the headers itself, which
# -Winvalid-pch reports; the build is correct either way. With the header
# precompiled, GCC 12 warns (-Warray-bounds) about std::string's own inlined
# copies in two units (report/run.cc, phases/qualify.cc), which it keeps quiet
# about when the same headers are parsed in place: false alarms inside the
# standard library. -DCORVEL_PCH=OFF builds without the precompiled header.
option(CORVEL_PCH "Precompile the headers most units include" ON)

# Every buildsystem target of `dir` and the folders below it.
function(corvel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    corvel_targets_below(${s} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Call once, after every folder has been added.
function(corvel_precompile_headers)
  if(NOT CORVEL_PCH OR CORVEL_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  add_library(corvel_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(corvel_pch PRIVATE corvel_flags nlohmann_json::nlohmann_json)
  target_precompile_headers(corvel_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstring> <functional> <map>
    <memory> <mutex> <optional> <ostream> <span> <string> <string_view> <thread> <utility> <variant>
    <vector> <nlohmann/json.hpp>)
  corvel_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t STREQUAL "corvel_pch")
      continue()
    endif()
    # Only targets of C++ units alone: the header is precompiled for C++.
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cc(;|$)" OR sources MATCHES "\\.c(;|$)")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reuse)
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM corvel_pch)
  endforeach()
endfunction()
