# The include check (cmake/check_includes.cmake) over a small tree of its own: a clean tree
# passes, and each kind of wrong include planted into it fails the check with the source and
# the header named; an allow-listed exception passes, and one that no source needs any more
# only warns. Arguments: SCRIPT (the check), WORK (a scratch directory).
file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/src)

# Four layers and a front end: base <- core <- storage, ai <- server <- http.
file(WRITE ${WORK}/layers.cmake [=[
set(quorvane_layers "base|base|" "core|core|base" "storage|storage|core" "ai|ai|core"
    "server|server|storage,ai" "http|http|server")
set(quorvane_front_ends http)
]=])
file(WRITE ${WORK}/none.cmake "set(quorvane_front_end_allow)\n")

function(reset_tree)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/base/text.hpp "#pragma once\n#include <string>\n")
  file(WRITE ${tree}/core/record.hpp "#pragma once\n#include \"base/text.hpp\"\n")
  file(WRITE ${tree}/storage/repository.hpp "#pragma once\n#include \"core/record.hpp\"\n")
  file(WRITE ${tree}/ai/provider.hpp "#pragma once\n#include \"core/record.hpp\"\n")
  file(WRITE ${tree}/server/api/handle.hpp "#pragma once\n#include \"core/record.hpp\"\n")
  file(WRITE ${tree}/server/scheduler.hpp "#pragma once\n#include \"storage/repository.hpp\"\n")
  file(WRITE ${tree}/server/scheduler.cpp
       "#include \"server/scheduler.hpp\"\n#include \"ai/provider.hpp\"\n#include \"base/text.hpp\"\n")
  # A front end: its own headers, the vocabulary, the actor's handle, a system header and a
  # quoted name outside the tree.
  file(WRITE ${tree}/http/routes.cpp
       "#include \"http/routes.hpp\"\n#include \"core/record.hpp\"\n#include \"server/api/handle.hpp\"\n#include <vector>\n#include \"generated/version.h\"\n")
  file(WRITE ${tree}/http/routes.hpp "#pragma once\n")
endfunction()

# Runs the check; sets `rc` and `err` in the caller.
function(run_check allow)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_ROOT=${tree} -DLAYERS=${WORK}/layers.cmake -DALLOW=${allow}
                          -DSTAMP=${WORK}/stamp -P ${SCRIPT}
                  RESULT_VARIABLE code ERROR_VARIABLE text OUTPUT_QUIET)
  set(rc ${code} PARENT_SCOPE)
  set(err "${text}" PARENT_SCOPE)
endfunction()

reset_tree()
run_check(${WORK}/none.cmake)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a clean tree fails the check:\n${err}")
endif()
if(NOT EXISTS ${WORK}/stamp)
  message(FATAL_ERROR "a clean tree leaves no stamp")
endif()

# One planted include per case: the source, the line, and what the failure must name.
set(cases
  "core/record.hpp|#include \"server/scheduler.hpp\"|src/core/record.hpp: #include \"server/scheduler.hpp\" (core is not above server)"
  "storage/repository.hpp|#include \"ai/provider.hpp\"|src/storage/repository.hpp: #include \"ai/provider.hpp\" (storage is not above ai)"
  "base/text.cpp|  #  include \"core/record.hpp\" // indented|src/base/text.cpp: #include \"core/record.hpp\" (base is not above core)"
  "http/routes.cpp|#include \"server/scheduler.hpp\"|src/http/routes.cpp: #include \"server/scheduler.hpp\" (a front end reaches the core"
  "http/routes.hpp|#include \"storage/repository.hpp\"|src/http/routes.hpp: #include \"storage/repository.hpp\" (a front end reaches the core"
  "stray.cpp|#include \"core/record.hpp\"|src/stray.cpp: belongs to no component")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 source)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  reset_tree()
  file(REMOVE ${WORK}/stamp)
  file(APPEND ${tree}/${source} "${line}\n")
  run_check(${WORK}/none.cmake)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the check passes with ${source} planted with: ${line}")
  endif()
  string(FIND "${err}" "${expected}" found)
  if(found LESS 0)
    message(FATAL_ERROR "the check of ${source} planted with `${line}` does not say `${expected}`:\n${err}")
  endif()
  if(EXISTS ${WORK}/stamp)
    message(FATAL_ERROR "a failed check leaves its stamp (${source})")
  endif()
endforeach()

# A listed exception lets exactly that source include exactly that header.
reset_tree()
file(APPEND ${tree}/http/routes.cpp "#include \"server/scheduler.hpp\"\n")
file(WRITE ${WORK}/allow.cmake "set(quorvane_front_end_allow \"http/routes.cpp -> server/scheduler.hpp\")\n")
run_check(${WORK}/allow.cmake)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "an allow-listed include fails the check:\n${err}")
endif()
file(APPEND ${tree}/http/routes.hpp "#include \"server/scheduler.hpp\"\n")
run_check(${WORK}/allow.cmake)
if(rc EQUAL 0)
  message(FATAL_ERROR "an exception for http/routes.cpp lets http/routes.hpp include the same header")
endif()

# An exception no source needs any more is reported, without failing the build.
reset_tree()
run_check(${WORK}/allow.cmake)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a stale exception fails the check:\n${err}")
endif()
string(FIND "${err}" "http/routes.cpp -> server/scheduler.hpp" found)
if(found LESS 0)
  message(FATAL_ERROR "a stale exception is not reported:\n${err}")
endif()
