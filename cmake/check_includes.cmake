# Run by the build (cmake -P) over every source under src/: each `#include "…"` of a file
# under src/ must name a header of the source's own component or of a component below it,
# as the components' dependencies in src/CMakeLists.txt state them (those dependencies are
# the layering; the link steps follow the same list). A front end's source may in addition
# reach the core (every component that is neither a front end nor the shared vocabulary
# below the core) only through the command actor's requests and handle (`server/api/`) and
# the extension runner; what it still includes beyond that is listed, file by file, in the
# allow-list.
#
# Arguments:
#   SRC_ROOT  the source tree (the directory holding one directory per component)
#   LAYERS    a CMake file that sets `quorvane_layers` (one "name|directory|dependencies"
#             entry per component, the dependencies separated by ",") and
#             `quorvane_front_ends` (the names of the front-end components)
#   ALLOW     a CMake file that sets `quorvane_front_end_allow`: entries
#             "<source below SRC_ROOT> -> <header>", each a known exception
#   STAMP     touched on success (optional)

cmake_minimum_required(VERSION 3.20)

foreach(arg SRC_ROOT LAYERS ALLOW)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "check_includes: ${arg} is not set")
  endif()
endforeach()
include("${LAYERS}")
include("${ALLOW}")

# The components every other one may use as its vocabulary: not the core's insides.
set(vocabulary base log core support)
# The headers of the core a front end may include.
set(front_end_doors "server/api/.*" "extensions/runner\\.hpp")

set(names)
foreach(entry ${quorvane_layers})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 dir)
  list(LENGTH parts count)
  set(deps "")
  if(count GREATER 2)
    list(GET parts 2 deps)
    string(REPLACE "," ";" deps "${deps}")
  endif()
  list(APPEND names ${name})
  set(dir_${name} "${dir}")
  set(deps_${name} ${deps})
endforeach()

# The transitive dependencies of each component, in the order the table declares them (a
# component's dependencies are declared before it).
foreach(name ${names})
  set(below_${name})
  foreach(dep ${deps_${name}})
    if(NOT DEFINED dir_${dep})
      message(FATAL_ERROR "check_includes: component ${name} depends on ${dep}, which is not in the table")
    endif()
    list(APPEND below_${name} ${dep} ${below_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES below_${name})
endforeach()

# The component that owns a path below SRC_ROOT: the one with the longest directory that is
# a prefix of it. Sets `owner` (empty when none does).
function(owner_of path)
  set(best "")
  set(best_length 0)
  foreach(name ${names})
    set(dir "${dir_${name}}")
    string(LENGTH "${dir}" length)
    string(FIND "${path}" "${dir}/" position)
    if(position EQUAL 0 AND length GREATER best_length)
      set(best ${name})
      set(best_length ${length})
    endif()
  endforeach()
  set(owner "${best}" PARENT_SCOPE)
endfunction()

set(offences)
set(used_exceptions)
file(GLOB_RECURSE sources RELATIVE "${SRC_ROOT}" "${SRC_ROOT}/*.cpp" "${SRC_ROOT}/*.hpp")
list(SORT sources)
foreach(source ${sources})
  owner_of("${source}")
  set(component "${owner}")
  if(component STREQUAL "")
    list(APPEND offences "  src/${source}: belongs to no component")
    continue()
  endif()
  list(FIND quorvane_front_ends ${component} front_end_index)
  file(STRINGS "${SRC_ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT EXISTS "${SRC_ROOT}/${header}")
      continue()
    endif()
    if(NOT DEFINED owner_of_${header})
      owner_of("${header}")
      set(owner_of_${header} "${owner}")
    endif()
    set(target "${owner_of_${header}}")
    if(target STREQUAL component)
      continue()
    endif()
    list(FIND below_${component} "${target}" below_index)
    if(below_index LESS 0)
      list(APPEND offences "  src/${source}: #include \"${header}\" (${component} is not above ${target})")
      continue()
    endif()
    if(front_end_index LESS 0)
      continue()
    endif()
    list(FIND vocabulary "${target}" vocabulary_index)
    list(FIND quorvane_front_ends "${target}" target_front_end_index)
    if(vocabulary_index GREATER_EQUAL 0 OR target_front_end_index GREATER_EQUAL 0)
      continue()
    endif()
    set(door FALSE)
    foreach(pattern ${front_end_doors})
      if(header MATCHES "^${pattern}$")
        set(door TRUE)
      endif()
    endforeach()
    if(door)
      continue()
    endif()
    list(FIND quorvane_front_end_allow "${source} -> ${header}" allowed_index)
    if(allowed_index GREATER_EQUAL 0)
      list(APPEND used_exceptions "${source} -> ${header}")
      continue()
    endif()
    list(APPEND offences
         "  src/${source}: #include \"${header}\" (a front end reaches the core through server/api/ and the extension runner)")
  endforeach()
endforeach()

# An exception that no source needs any more is left over: drop it from the list.
set(stale)
foreach(exception ${quorvane_front_end_allow})
  list(FIND used_exceptions "${exception}" index)
  if(index LESS 0)
    list(APPEND stale "  ${exception}")
  endif()
endforeach()

if(offences)
  list(JOIN offences "\n" text)
  message(FATAL_ERROR "A source includes a header its component must not use:\n${text}")
endif()
if(stale)
  list(JOIN stale "\n" text)
  message(WARNING "Front-end include exceptions that no source needs any more (remove them):\n${text}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
