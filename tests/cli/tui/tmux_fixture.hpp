// The terminal front end as a user meets it: the built `quorvane` in a tmux pane of its own
// tmux server, a temporary home whose configuration points at the scripted model server,
// keys typed with `send-keys`, the screen and the scrollback read with `capture-pane`, and
// everything the pane received recorded with `pipe-pane`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/scripted_model_server.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {

class TmuxFixture {
 public:
  TmuxFixture();
  ~TmuxFixture();

  /// Whether tmux can be run here.
  static bool available();

  /// Writes the configuration (one OpenAI Chat Completions profile on the model server).
  void configure();
  /// Queues one model turn.
  void enqueue(const scripted::Turn& turn);

  /// Starts a pane (`width` x `height`) running a plain shell, with the raw output recorded.
  void open_pane(int width = 100, int height = 30);
  /// Types `line` and Enter into the shell.
  void shell(const std::string& line);
  /// Starts `quorvane <args>` from the shell, its pid written to a file; `env` goes on top of
  /// the test's environment. Waits until the first frame is on screen and the command list
  /// has arrived.
  void start_quorvane(const std::string& args = "tui", const std::vector<std::string>& env = {});
  /// Starts `quorvane <args>` like `start_quorvane` without waiting for anything on screen
  /// (for panes too small to show the footer).
  void launch_quorvane(const std::string& args = "tui", const std::vector<std::string>& env = {});
  /// The scrollback without the visible screen.
  std::string history() const;
  /// The cursor's column in the pane.
  int cursor_x() const;
  /// The pid of the started quorvane.
  int quorvane_pid() const;

  /// `tmux send-keys` with these arguments (key names like "C-c", "Enter", or text with -l).
  void keys(const std::vector<std::string>& args);
  /// Types `text` literally.
  void type(const std::string& text);
  /// Pastes `text` as a bracketed paste.
  void paste(const std::string& text);

  /// The visible screen.
  std::string screen() const;
  /// The scrollback and the screen.
  std::string scrollback() const;
  /// Everything the pane received so far.
  std::string recorded() const;

  /// Waits until `done(screen())` holds; false after `limit`.
  bool wait_screen(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// Waits until the screen shows `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// Waits until quorvane has exited and returns its exit status (-1 after `limit`).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  /// Runs tmux with these arguments on this fixture's server; its standard output.
  std::string tmux(const std::vector<std::string>& args) const;

  TempDir dir;
  std::filesystem::path home;
  std::filesystem::path project;
  std::filesystem::path bin;
  ScriptedModelServer model;

 private:
  std::filesystem::path socket_;
  std::filesystem::path record_;
  std::filesystem::path pid_file_;
  std::filesystem::path status_file_;
  bool open_ = false;
};

}  // namespace quorvane::testing
