// libcurl is opened when it is first needed, not by the loader at process start. Linked in,
// it and the libraries it pulls in (TLS, Kerberos, LDAP, IDN, ...) cost about 7 ms before
// `main`, in every mode: about two thirds of the executable's whole start-up. The libcurl
// functions the program calls are defined in curl_library.cpp, each forwarding to the one
// of the opened library; a mode that will make requests starts the opening on a thread of
// its own, so that it runs beside the mode's own start-up instead of before it.
#pragma once

#include <chrono>

namespace quorvane::ai {

/// Starts opening libcurl on a thread of its own and returns at once; the first libcurl call
/// waits for the opening to end. Without it, the first call opens the library itself. The
/// same thread then sets the library up (`init_curl`), which its TLS back end makes cost a
/// millisecond or more (it reads its configuration file and seeds its generator).
void preload_curl();

/// Waits, at most `limit`, until an opening started by `preload_curl` has ended (true at once
/// when none was started); false when the limit passed first. A process must not run its exit
/// handlers while that thread is still setting the library up: they tear down what the TLS
/// library is building, and the thread then crashes the process as it ends.
bool finish_preload_curl(std::chrono::milliseconds limit);

/// Sets libcurl up for the process (`curl_global_init` with the default flags) once; later
/// callers wait for the first one to finish.
void init_curl();

}  // namespace quorvane::ai
