// The server fixture: start and stop of the binary, and the blocking loopback client.
#include "cli/server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "testing/temp_dir.hpp"

namespace quorvane::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Undoes chunked transfer coding.
std::string dechunk(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(body.substr(pos, eol - pos)), nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    out.append(body.substr(pos, size));
    pos += size + 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [key, value] : headers) request += key + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  HttpReply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string_view head(raw.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    auto line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      reply.headers.emplace_back(std::string(line.substr(0, colon)), value);
    }
    pos = next + 2;
  }
  reply.body = raw.substr(head_end + 4);
  auto coding = reply.header("transfer-encoding");
  if (coding && iequals(*coding, "chunked")) reply.body = dechunk(reply.body);
  return reply;
}

void ServerFixture::start(std::vector<std::pair<std::string, std::string>> extra_env) {
  auto opts = options({"server", "--addr", "127.0.0.1:0"});
  opts.env.emplace_back("QUORVANE_HTTP_TOKEN", std::string(kTestToken));
  for (auto& entry : extra_env) opts.env.push_back(std::move(entry));
  opts.limit = std::chrono::seconds(120);
  const auto run_file = home / ".quorvane/run.json";
  std::filesystem::remove(run_file);
  server = std::make_unique<RunningProgram>(quorvane_binary(), opts);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(run_file, ec)) {
      auto value = nlohmann::json::parse(read_file(run_file), nullptr, false);
      if (value.is_object() && value.contains("port")) {
        port = value["port"].get<int>();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not write its discovery file");
}

ProgramResult ServerFixture::stop() {
  if (!server) return {};
  call("POST", "/api/shutdown");
  auto result = server->wait();
  server.reset();
  return result;
}

HttpReply ServerFixture::call(const std::string& method, const std::string& target, const std::string& json_body) const {
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + std::string(kTestToken)}};
  if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
  return http_request(port, method, target, json_body, headers);
}

nlohmann::json ServerFixture::config_file() const {
  return nlohmann::json::parse(read_file(home / ".quorvane/config.json"), nullptr, false);
}

}  // namespace quorvane::testing
