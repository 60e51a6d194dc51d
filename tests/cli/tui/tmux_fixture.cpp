// The tmux fixture: one tmux server per test on a socket in the test's directory.
#include "tmux_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json/nlohmann.hpp"
#include "testing/eventually.hpp"

// Drives a program in a terminal by running one tmux client per action and reading back plain
// text. The calls funnel through tmux(), which adds the socket path and passes the list to run().
// Configuration has to be written before the program starts, and open_pane() has to come before
// anything that types, pastes or captures, because those calls address the session named t. The
// launched command leaves two files behind, one with its pid and one with its exit status, and
// quorvane_pid() and wait_exit() read those instead of asking tmux. Waiting is done by repeated
// captures, not by events.
extern char** environ;

namespace quorvane::testing {

namespace {

// A non-empty override from the environment wins. Otherwise the path is worked out from the
// running test executable: /b/tests/some_test gives /b/bin/quorvane, so the build has to keep that
// layout.
std::filesystem::path quorvane_binary() {
  if (const char* set = std::getenv("QUORVANE_BINARY"); set && *set) return set;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "bin" / "quorvane";
}

// Inside single quotes a shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'. Empty
// text becomes '', which still counts as one argument. The result can be quoted again, which
// launch_quorvane() relies on.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs argv, returns its standard output. The command that starts the tmux server gets
// /dev/null instead: the server it forks would keep a pipe open for good.
std::string run(const std::vector<std::string>& argv, bool capture) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor 1
  // does not inherit the flag, so standard output is the child's one link to the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end before reading, or read() would never report the end
  // of the output. Without capture this was the last write end, so the loop below ends at once and
  // waitpid() does the waiting.
  close(fds[1]);
  std::string out;
  // When the spawn fails the result is an empty string, the same as for a command that prints
  // nothing. The exit status is collected to reap the child and then dropped, so callers judge by
  // the text alone.
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return out;
}

}  // namespace

// The paths are built from dir, which is declared before them and so is constructed first. It is
// also destroyed after the destructor body, so the socket's directory is still there when
// kill-server runs.
TmuxFixture::TmuxFixture()
    : home(dir / "home"), project(dir / "project"), bin(dir / "bin"), socket_(dir / "tmux.sock"),
      record_(dir / "pane.raw"), pid_file_(dir / "quorvane.pid"), status_file_(dir / "quorvane.status") {
  std::filesystem::create_directories(home / ".quorvane");
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(bin);
}

TmuxFixture::~TmuxFixture() {
  if (open_) tmux({"kill-server"});
}

bool TmuxFixture::available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

void TmuxFixture::configure() {
  nlohmann::json profile = {{"name", "scripted"},
                            {"apiKey", "test-key"},
                            {"models", {{{"id", "scripted-model"}}}},
                            {"providerKind", "openai"},
                            {"baseUrl", model.base_url() + "/v1"},
                            {"apiMode", "chat_completions"}};
  nlohmann::json config = {{"activeProfile", "scripted"},
                           {"activeModel", "scripted-model"},
                           {"runtime", {{"llmMaxRetries", 0}}},
                           {"profiles", {profile}}};
  write_file(home / ".quorvane/config.json", config.dump(2));
}

void TmuxFixture::enqueue(const scripted::Turn& turn) { model.enqueue(scripted::openai_chat(turn)); }

// The private socket keeps this server apart from one the user may be running, and /dev/null as
// the configuration file keeps personal tmux settings out of the results.
std::string TmuxFixture::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tmux", "-S", socket_.string(), "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Starting a session is what forks the server, so that command runs without capture. The empty
  // check guards args[0].
  return run(argv, args.empty() || args[0] != "new-session");
}

// The session comes first because the later commands need a running server. PS1 is fixed so that
// the closing wait knows which prompt to look for; typing earlier could race with the shell's
// start.
void TmuxFixture::open_pane(int width, int height) {
  tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height), "env", "PS1=$ ", "sh"});
  open_ = true;
  tmux({"set-option", "-g", "history-limit", "50000"});
  tmux({"pipe-pane", "-o", "-t", "t", "cat >> " + shell_quote(record_.string())});
  wait_for("$");
}

void TmuxFixture::shell(const std::string& line) {
  type(line);
  keys({"Enter"});
}

// The results of both waits are dropped, so a start that times out is noticed by the test's next
// check and not here.
void TmuxFixture::start_quorvane(const std::string& args, const std::vector<std::string>& env) {
  launch_quorvane(args, env);
  wait_for("Enter send · /help", std::chrono::seconds(60));
  // The command list is asked for after the first frame; its answer sets the status line.
  wait_for("extension command(s) loaded", std::chrono::seconds(30));
}

std::string TmuxFixture::history() const { return tmux({"capture-pane", "-p", "-S", "-", "-E", "-1", "-t", "t"}); }

// Columns count from 0; -1 means that tmux printed nothing.
int TmuxFixture::cursor_x() const {
  std::string out = tmux({"display-message", "-p", "-t", "t", "#{cursor_x}"});
  return out.empty() ? -1 : std::atoi(out.c_str());
}

// The inner sh writes its own pid and then execs the binary, which keeps that pid, so the file
// names the program and not a shell. Quoting the inner command keeps $$ from being expanded by the
// outer shell. args stays unquoted on purpose of word splitting, so it may hold several words or a
// redirection such as "tui >/dev/full". Entries from env follow the fixed assignments and win over
// them. The outer shell writes the status, which is 128 plus the signal number after a death by
// signal.
void TmuxFixture::launch_quorvane(const std::string& args, const std::vector<std::string>& env) {
  std::string command = "cd " + shell_quote(project.string()) + " && env QUORVANE_TEST_HOME=" + shell_quote(home.string()) +
                        " QUORVANE_LOG=off QUORVANE_SHELL=/bin/sh";
  for (const auto& e : env) command += " " + shell_quote(e);
  command += " sh -c " + shell_quote("echo $$ > " + shell_quote(pid_file_.string()) + "; exec " +
                                     shell_quote(quorvane_binary().string()) + " " + args) +
             "; echo $? > " + shell_quote(status_file_.string());
  shell(command);
}

// A missing or still empty file leaves the -1 in place.
int TmuxFixture::quorvane_pid() const {
  std::ifstream in(pid_file_);
  int pid = -1;
  in >> pid;
  return pid;
}

void TmuxFixture::keys(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"send-keys", "-t", "t"};
  argv.insert(argv.end(), args.begin(), args.end());
  tmux(argv);
}

// The -l flag makes tmux send characters, so the text Enter is typed as five letters and does not
// press the key.
void TmuxFixture::type(const std::string& text) { keys({"-l", text}); }

// The bytes sent for empty text are ESC [200~ and ESC [201~, the start and end of a bracketed
// paste with nothing between them.
void TmuxFixture::paste(const std::string& text) {
  if (text.empty()) {
    // tmux does not paste an empty buffer: the bracketed-paste markers go as bytes.
    keys({"-H", "1b", "5b", "32", "30", "30", "7e", "1b", "5b", "32", "30", "31", "7e"});
    return;
  }
  // The -- lets the text begin with a dash. Below, -p adds the paste markers if the program asked
  // for them, and -d deletes the buffer after use.
  tmux({"set-buffer", "-b", "p", "--", text});
  tmux({"paste-buffer", "-p", "-d", "-b", "p", "-t", "t"});
}

std::string TmuxFixture::screen() const { return tmux({"capture-pane", "-p", "-t", "t"}); }

// Long lines come back split at the pane's width, so a search for text that wraps does not match.
std::string TmuxFixture::scrollback() const { return tmux({"capture-pane", "-p", "-S", "-", "-t", "t"}); }

std::string TmuxFixture::recorded() const { return read_file(record_); }

bool TmuxFixture::wait_screen(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) const {
  return eventually([&] { return done(screen()); }, limit, std::chrono::milliseconds(50));
}

bool TmuxFixture::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

int TmuxFixture::wait_exit(std::chrono::milliseconds limit) {
  bool ended = eventually(
      [&] {
        std::ifstream in(status_file_);
        int status = -1;
        // The number has to parse; the file's existence is not enough. The shell creates the file
        // before echo writes to it, and an empty one has to count as still running.
        return static_cast<bool>(in >> status);
      },
      limit, std::chrono::milliseconds(50));
  // A shell status lies between 0 and 255, so -1 cannot be mistaken for one. With a limit of zero
  // the call serves as a check that the program is still running.
  if (!ended) return -1;
  std::ifstream in(status_file_);
  int status = -1;
  in >> status;
  return status;
}

}  // namespace quorvane::testing
