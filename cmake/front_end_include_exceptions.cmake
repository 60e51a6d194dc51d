# The includes of the core that front-end sources still make beyond the command actor's
# requests and handle (server/api/) and the extension runner, one entry per source and
# header ("<source below src/> -> <header>"). cmake/check_includes.cmake fails on any other
# such include and warns about an entry no source needs any more. The list only shrinks: a
# front end that needs more of the core asks the command actor for it.
set(quorvane_front_end_allow
  # The assembled core record and its event bus, still held by the HTTP and ACP front ends
  # until their routes reach everything through the actor.
  "http/http.hpp -> server/server_core.hpp"
  "http/http.hpp -> server/server_event_bus.hpp"
  "http/server.cpp -> server/server_core.hpp"
  "http/server.cpp -> server/server_event_bus.hpp"
  "http/routes/config_change.cpp -> server/server_core.hpp"
  "http/routes/lifecycle.cpp -> server/server_core.hpp"
  "http/conversation/stream.cpp -> server/server_event_bus.hpp"
  "acp/agent.cpp -> server/server_event_bus.hpp"
  # The core's error records, answered as HTTP and JSON-RPC errors.
  "http/errors.cpp -> server/errors.hpp"
  "http/routes/handler_reply.cpp -> server/errors.hpp"
  "acp/agent.cpp -> server/errors.hpp"
  # Configuration, model and extension routes that still edit the core's holders directly.
  "http/routes/config.cpp -> ai/live_config/live_config.hpp"
  "http/routes/config.cpp -> storage/config/config_store.hpp"
  "http/routes/config_change.cpp -> ai/live_config/live_config.hpp"
  "http/routes/config_change.cpp -> storage/config/config_store.hpp"
  "http/routes/extensions.cpp -> ai/live_config/live_config.hpp"
  "http/routes/extensions.cpp -> bundled_extensions/bundled_source.hpp"
  "http/routes/models.cpp -> ai/live_config/live_config.hpp"
  "http/routes/models.cpp -> ai/provider.hpp"
  # The conversation view folds a session's stored read model.
  "http/conversation/kept_views.hpp -> storage/model_views.hpp"
  "http/conversation/kept_views.cpp -> storage/read_model.hpp"
  "http/conversation/stream.cpp -> storage/read_model.hpp"
  # The command line starts the core in process (`tui`, `exec`, `server`, `acp`): assembly,
  # the actor's spawn, the live configuration's settings, and the reaping of the tools'
  # processes at exit.
  "cli/modes.cpp -> ai/live_config/live_config.hpp"
  "cli/modes.cpp -> server/bootstrap.hpp"
  "cli/modes.cpp -> server/handler/actor.hpp"
  "cli/modes.cpp -> server/server_core.hpp"
  "cli/modes.cpp -> server/turn_scheduler.hpp"
  "cli/modes.cpp -> tools/process/child_process.hpp"
  "cli/modes_server.cpp -> server/server_event_bus.hpp"
  "cli/modes_server.cpp -> tools/process/child_process.hpp"
  "cli/transport.cpp -> server/bootstrap.hpp"
  "cli/transport.cpp -> server/handler/actor.hpp")
