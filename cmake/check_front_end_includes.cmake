# Run by the build (cmake -P) over the sources of the front-end components: every
# `#include "…"` of a core header must be on the allow-list. Arguments: SRC_ROOT (the src
# directory), DIRS (front-end directories under it, separated by ","), STAMP (touched on
# success).
#
# The core headers a front end may include: the request and message set with the command
# actor's handle (server/api/), the core's errors and event bus messages, the assembled core
# record (forward declarations only). The scheduler, the session manager, the session control and
# the repository are the core's own: a front end asks the actor instead.
set(allowed
  "server/api/.*"
  "server/errors\\.hpp"
  "server/server_core\\.hpp"
  "server/server_event_bus\\.hpp")
set(forbidden_outside_server
  "storage/session_repository\\.hpp"
  "storage/file_session_repository\\.hpp")

string(REPLACE "," ";" dirs "${DIRS}")
set(offences)
foreach(dir ${dirs})
  file(GLOB_RECURSE sources "${SRC_ROOT}/${dir}/*.cpp" "${SRC_ROOT}/${dir}/*.hpp")
  foreach(source ${sources})
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH shown "${SRC_ROOT}" "${source}")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      set(bad FALSE)
      if(header MATCHES "^server/")
        set(bad TRUE)
        foreach(pattern ${allowed})
          if(header MATCHES "^${pattern}$")
            set(bad FALSE)
          endif()
        endforeach()
      endif()
      foreach(pattern ${forbidden_outside_server})
        if(header MATCHES "^${pattern}$")
          set(bad TRUE)
        endif()
      endforeach()
      if(bad)
        list(APPEND offences "  src/${shown}: #include \"${header}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n" text)
  message(FATAL_ERROR "A front end includes a core header it must not (ask the command actor instead):\n${text}")
endif()
file(TOUCH "${STAMP}")
