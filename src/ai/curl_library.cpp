// The libcurl functions the program calls, each forwarding to the one of the library opened
// at run time (see curl_library.hpp). The names are in parentheses so that the checking
// macros of curl.h, which wrap the option setters under GCC, leave the definitions alone.
// A library that cannot be opened, or that lacks one of these functions, ends the process
// with the loader's own message, as the loader did when libcurl was linked in.
#include "ai/curl_library.hpp"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/shared_library.hpp"

#ifndef QUORVANE_CURL_SONAME
#define QUORVANE_CURL_SONAME "libcurl.so.4"
#endif

namespace {

struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

std::once_flag g_opened;
CurlFunctions g_curl;

void resolve(void* library, auto& slot, const char* name) {
  quorvane::support::resolve_function(library, slot, name, QUORVANE_CURL_SONAME);
}

void open_curl() {
  // Kept open for the life of the process: nothing that libcurl hands out outlives it.
  void* library = quorvane::support::open_library(QUORVANE_CURL_SONAME);
  CurlFunctions& f = g_curl;
  resolve(library, f.global_init, "curl_global_init");
  resolve(library, f.easy_init, "curl_easy_init");
  resolve(library, f.easy_setopt, "curl_easy_setopt");
  resolve(library, f.easy_perform, "curl_easy_perform");
  resolve(library, f.easy_getinfo, "curl_easy_getinfo");
  resolve(library, f.easy_cleanup, "curl_easy_cleanup");
  resolve(library, f.easy_strerror, "curl_easy_strerror");
  resolve(library, f.slist_append, "curl_slist_append");
  resolve(library, f.slist_free_all, "curl_slist_free_all");
  resolve(library, f.share_init, "curl_share_init");
  resolve(library, f.share_setopt, "curl_share_setopt");
  resolve(library, f.share_cleanup, "curl_share_cleanup");
  resolve(library, f.share_strerror, "curl_share_strerror");
  resolve(library, f.multi_init, "curl_multi_init");
  resolve(library, f.multi_add_handle, "curl_multi_add_handle");
  resolve(library, f.multi_remove_handle, "curl_multi_remove_handle");
  resolve(library, f.multi_perform, "curl_multi_perform");
  resolve(library, f.multi_poll, "curl_multi_poll");
  resolve(library, f.multi_wakeup, "curl_multi_wakeup");
  resolve(library, f.multi_info_read, "curl_multi_info_read");
  resolve(library, f.multi_cleanup, "curl_multi_cleanup");
  resolve(library, f.multi_strerror, "curl_multi_strerror");
}

const CurlFunctions& curl() {
  std::call_once(g_opened, open_curl);
  return g_curl;
}

}  // namespace

namespace quorvane::ai {

namespace {

// The background opening, once per process. Never destroyed: the thread may still use it
// while the process exits after finish_preload_curl has given up waiting.
struct Preload {
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool done = false;
};

Preload& preload() {
  static auto* state = new Preload();
  return *state;
}

}  // namespace

void preload_curl() {
  Preload& state = preload();
  {
    // Once per process: every later caller finds the library opened or being opened.
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
  }
  std::thread([&state] {
    curl();
    init_curl();
    std::lock_guard lock(state.mutex);
    state.done = true;
    state.finished.notify_all();
  }).detach();
}

bool finish_preload_curl(std::chrono::milliseconds limit) {
  Preload& state = preload();
  std::unique_lock lock(state.mutex);
  return state.finished.wait_for(lock, limit, [&state] { return !state.started || state.done; });
}

void init_curl() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace quorvane::ai

// The option setters take one argument after the option, whose type the option's number
// range gives (curl.h: CURLOPTTYPE_*); it is read as that type and handed on as it.
extern "C" {

CURLcode(curl_global_init)(long flags) { return curl().global_init(flags); }

CURL*(curl_easy_init)(void) { return curl().easy_init(); }

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const auto& f = curl();
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = f.easy_setopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = f.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode(curl_easy_perform)(CURL* handle) { return curl().easy_perform(handle); }

// Every query writes through the pointer that follows it.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(handle, info, out);
}

void(curl_easy_cleanup)(CURL* handle) { curl().easy_cleanup(handle); }

const char*(curl_easy_strerror)(CURLcode code) { return curl().easy_strerror(code); }

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) { return curl().slist_append(list, text); }

void(curl_slist_free_all)(curl_slist* list) { curl().slist_free_all(list); }

CURLSH*(curl_share_init)(void) { return curl().share_init(); }

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const auto& f = curl();
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = f.share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: {
      using AnyFunction = void (*)();
      code = f.share_setopt(share, option, va_arg(args, AnyFunction));
      break;
    }
    default:
      code = f.share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode(curl_share_cleanup)(CURLSH* share) { return curl().share_cleanup(share); }

const char*(curl_share_strerror)(CURLSHcode code) { return curl().share_strerror(code); }

CURLM*(curl_multi_init)(void) { return curl().multi_init(); }

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* handle) { return curl().multi_add_handle(multi, handle); }

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* handle) { return curl().multi_remove_handle(multi, handle); }

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) { return curl().multi_perform(multi, running); }

CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                           int* ready) {
  return curl().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ready);
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) { return curl().multi_wakeup(multi); }

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* queued) { return curl().multi_info_read(multi, queued); }

CURLMcode(curl_multi_cleanup)(CURLM* multi) { return curl().multi_cleanup(multi); }

const char*(curl_multi_strerror)(CURLMcode code) { return curl().multi_strerror(code); }

}  // extern "C"
