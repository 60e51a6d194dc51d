# The includes of the core that front-end sources still make beyond the command actor's
# operations, handle and services (server/api/) and the extension runner, one entry per
# source and header ("<source below src/> -> <header>"). cmake/check_includes.cmake fails on
# any other such include and warns about an entry no source needs any more. The list only
# shrinks: a front end that needs more of the core asks the command actor, or a service its
# handle carries, for it.
set(quorvane_front_end_allow
  # The conversation stream's subscription to the client fan-out.
  "http/conversation/stream.cpp -> server/server_event_bus.hpp"
  # The session registry's errors, answered as HTTP errors (the operations' own failure,
  # `HandlerError`, comes with the handle).
  "http/errors.cpp -> server/errors.hpp"
  # The extension route names the built-in extensions; the model test builds a request for
  # the provider the model service hands out.
  "http/routes/extensions.cpp -> bundled_extensions/bundled_source.hpp"
  "http/routes/models.cpp -> ai/provider.hpp"
  # The conversation view folds a session's stored read model.
  "http/conversation/kept_views.hpp -> storage/model_views.hpp"
  "http/conversation/kept_views.cpp -> storage/read_model.hpp"
  "http/conversation/stream.cpp -> storage/read_model.hpp"
  # The command line starts the core in process (`tui`, `exec`, `server`, `acp`) with its
  # start options, and reaps the tools' processes at exit.
  "cli/modes.cpp -> server/bootstrap.hpp"
  "cli/transport.cpp -> server/bootstrap.hpp"
  "cli/modes_server.cpp -> tools/process/child_process.hpp")
