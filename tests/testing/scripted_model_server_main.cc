// The scripted model server as a process of its own, for end-to-end tests that start the
// program against it: it prints "listening on 127.0.0.1:PORT" on standard output, plays the
// replies of a script file, optionally appends every request it receives as one JSON line
// to a record file, and runs until it is killed.
//
//   scripted_model_server SCRIPT.json [--record REQUESTS.jsonl]
//
// The script is {"replies": [...], "fallback": {...}} where each reply is either a turn in
// one of the wire formats, {"format": "openai_chat" | "openai_responses" | "anthropic" |
// "google", "turn": {"text": "...", "thinking": "...", "tool_calls": [{"id", "name",
// "arguments"}]}}, or an error reply {"status": 503, "body": "..."}; any reply may add
// "fault": "cut" | "reset" | "stall" with "fault_after" (chunks) and "stall_ms".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/scripted_model_server.hpp"

using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedReply;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: scripted_model_server SCRIPT.json [--record REQUESTS.jsonl]\n";
    return 2;
  }
  std::string record_path;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--record") record_path = argv[i + 1];

  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto script = nlohmann::json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) {
    std::cerr << "script is not JSON: " << argv[1] << "\n";
    return 2;
  }
  ScriptedModelServer server;
  try {
    for (const auto& reply : script.value("replies", nlohmann::json::array())) server.enqueue(ScriptedReply::from_json(reply));
    if (script.contains("fallback")) server.set_fallback(ScriptedReply::from_json(script.at("fallback")));
  } catch (const std::exception& e) {
    std::cerr << "bad script: " << e.what() << "\n";
    return 2;
  }
  std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;

  std::size_t written = 0;
  for (;;) {
    server.wait_for_requests(written + 1, std::chrono::milliseconds(100));
    auto requests = server.requests();
    if (!record_path.empty() && requests.size() > written) {
      std::ofstream out(record_path, std::ios::app);
      for (; written < requests.size(); ++written) {
        const auto& r = requests[written];
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [n, v] : r.headers) headers.push_back(nlohmann::json::array({n, v}));
        out << nlohmann::json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}}.dump() << "\n";
      }
    }
    written = requests.size();
  }
}
