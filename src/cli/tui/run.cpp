// The run loop. Server messages (pumped from the client's subscription) and terminal input
// (from the tty reader thread) arrive on one queue in the order they came; the loop takes
// whatever is queued as one batch, runs stream pacing once and redraws once. It sleeps on
// that queue and on nothing else, except for two short waits that only exist while they
// matter: the terminal's answer to a cursor query after a resize, and the release of
// streamed answer lines still held back by pacing.
#include "cli/tui/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <variant>

#include "cli/tui/app.hpp"
#include "cli/tui/image.hpp"
#include "cli/tui/render.hpp"
#include "cli/tui/terminal.hpp"
#include "cli/tui/tty.hpp"
#include "client/client.hpp"
#include "core/server_message.hpp"
#include "support/async.hpp"

namespace quorvane::cli::tui {

namespace {

using support::Awaitable;

// How long the terminal may take to say where the cursor went after a resize.
constexpr auto kResizeReportWait = std::chrono::milliseconds(250);
// How often held-back answer lines are looked at again when no message arrives.
constexpr auto kPacingTick = std::chrono::milliseconds(50);

struct SubscriptionEnded {};

using LoopInput = std::variant<core::ServerMessage, TtyInput, SubscriptionEnded>;

Awaitable<void> pump_server_messages(client::Subscription subscription, support::UnboundedSender<LoopInput> out) {
  for (;;) {
    auto receiving = subscription.recv();
    auto message = co_await std::move(receiving);
    if (!message) {
      (void)out.send(LoopInput{SubscriptionEnded{}});
      co_return;
    }
    if (!out.send(LoopInput{std::move(*message)})) co_return;
  }
}

long long utc_now_seconds() { return static_cast<long long>(std::time(nullptr)); }

std::size_t input_width_for(std::optional<std::pair<std::uint16_t, std::uint16_t>> size) {
  if (!size) return 76;
  return size->first > 4 ? size->first - 4u : 0;
}

// Everything the loop owns besides the state record.
struct Session {
  std::unique_ptr<Tty> tty;
  std::unique_ptr<InlineTerminal> terminal;
  std::unique_ptr<TtyReader> reader;
  bool bracketed_paste = false;

  // Puts the terminal back; safe to call more than once.
  void teardown() {
    if (reader) reader->stop();
    if (terminal) {
      terminal->restore();
    } else if (tty && bracketed_paste) {
      (void)tty->write("\x1b[?25h\x1b[?2004l");
    }
    bracketed_paste = false;
    if (tty) tty->leave_raw_mode();
  }
  ~Session() { teardown(); }
};

}  // namespace

Awaitable<std::expected<int, std::string>> run_tui(client::Client client) {
  Session s;
  auto opened = Tty::open();
  if (!opened) co_return std::unexpected(opened.error());
  s.tty = std::move(*opened);

  auto subscribing = client.subscribe();
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return std::unexpected(subscribed.error().to_string());

  auto raw = s.tty->enter_raw_mode();
  if (!raw) co_return std::unexpected(raw.error());
  auto paste_on = s.tty->write("\x1b[?2004h");
  if (!paste_on) co_return std::unexpected(paste_on.error());
  s.bracketed_paste = true;

  int reader_fd = fcntl(s.tty->fd(), F_DUPFD_CLOEXEC, 3);
  int writer_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::expected<std::optional<CursorPosition>, std::string> probed = std::optional<CursorPosition>{};
  if (reader_fd >= 0 && writer_fd >= 0) probed = probe_cursor_position(reader_fd, writer_fd);
  if (reader_fd >= 0) close(reader_fd);
  if (writer_fd >= 0) close(writer_fd);
  if (!probed) co_return std::unexpected(probed.error());
  CursorPosition cursor = probed->value_or(CursorPosition{0, 0});

  auto screen = s.tty->screen_size();
  s.terminal = std::make_unique<InlineTerminal>(*s.tty, cursor, screen.value_or(std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  App app;
  app.theme = select_theme();
  app.input_width = input_width_for(screen);
  PacingState pacing;

  auto [inputs, queue] = support::unbounded_queue<LoopInput>();
  auto pump = support::spawn_named("tui_server_messages", pump_server_messages(std::move(*subscribed), inputs));
  struct AbortOnExit {
    support::TaskHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_pump{pump};
  s.reader = std::make_unique<TtyReader>(s.tty->fd(), [inputs](std::vector<TtyInput> batch) {
    for (auto& input : batch) (void)inputs.send(LoopInput{std::move(input)});
  });
  inputs = support::UnboundedSender<LoopInput>();

  std::optional<Clock::time_point> awaiting_report;
  std::optional<std::string> exit_message;
  int status = 0;

  auto draw = [&]() -> std::expected<void, std::string> {
    std::size_t width = s.terminal->viewport_area().width;
    if (width == 0) width = s.tty->screen_size().value_or(std::pair<std::uint16_t, std::uint16_t>{80, 24}).first;
    std::vector<StyledLine> lines;
    std::vector<HistoryItem> items = std::move(app.pending_history);
    app.pending_history.clear();
    for (const auto& item : items) {
      auto rendered = render_history_item(item, app.theme, width);
      for (auto& line : rendered) lines.push_back(std::move(line));
    }
    auto size = s.tty->screen_size();
    std::optional<std::uint16_t> columns;
    if (size) columns = size->first;
    FrameView view = render_frame(app, columns, utc_now_seconds());
    auto drawn =
        s.terminal->draw_frame(view.desired_height(), std::move(lines), [&](Frame& frame) { layout_regions(frame, view); });
    if (!drawn) return drawn;
    if (app.pending_approval && !app.pending_approval->shown_at) app.pending_approval->shown_at = Clock::now();
    return {};
  };

  auto first = draw();
  if (!first) co_return std::unexpected(first.error());
  {
    auto listing = client.request(server::handler::ClientRequest{server::handler::request::ListCommands{}});
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error().to_string());
  }

  for (;;) {
    // One batch: the first input (waited for), then whatever else is already queued.
    std::vector<LoopInput> batch;
    std::optional<Clock::duration> wait;
    if (awaiting_report) {
      auto left = *awaiting_report - Clock::now();
      wait = left > Clock::duration::zero() ? left : Clock::duration::zero();
    } else if (has_queued_stream_lines(app)) {
      wait = kPacingTick;
    }
    if (wait) {
      auto receiving = queue.recv();
      auto received = co_await support::with_timeout(*wait, std::move(receiving));
      if (received && *received) batch.push_back(std::move(**received));
      if (received && !*received) co_return std::unexpected(std::string("Stream disconnected"));
    } else {
      auto receiving = queue.recv();
      auto received = co_await std::move(receiving);
      if (!received) co_return std::unexpected(std::string("Stream disconnected"));
      batch.push_back(std::move(*received));
    }
    for (;;) {
      auto more = queue.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }

    bool stop = false;
    std::optional<std::string> failure;
    for (auto& input : batch) {
      if (stop) break;
      if (auto* message = std::get_if<core::ServerMessage>(&input)) {
        handle_server_message(app, *message);
        continue;
      }
      if (std::holds_alternative<SubscriptionEnded>(input)) {
        failure = "Stream disconnected";
        stop = true;
        continue;
      }
      auto& tty_input = std::get<TtyInput>(input);
      // A hang-up is the terminal going away: its input has ended.
      if (tty_input.kind == TtyInput::Kind::Ended ||
          (tty_input.kind == TtyInput::Kind::Signal && tty_input.signal == SIGHUP)) {
        exit_message = "event stream ended";
        status = 1;
        stop = true;
        continue;
      }
      if (tty_input.kind == TtyInput::Kind::Signal) {
        status = 128 + tty_input.signal;
        stop = true;
        continue;
      }
      const TuiEvent& event = tty_input.event;
      std::vector<Outgoing> outgoing;
      switch (event.kind) {
        case TuiEvent::Kind::Resize: {
          app.input_width = input_width_for(s.tty->screen_size());
          // Where did the terminal move the content? Its answer comes back as input.
          auto asked = s.tty->write("\x1b[6n");
          if (!asked) {
            failure = asked.error();
            stop = true;
            break;
          }
          awaiting_report = Clock::now() + kResizeReportWait;
          break;
        }
        case TuiEvent::Kind::CursorReport:
          if (awaiting_report) {
            awaiting_report.reset();
            s.terminal->relocate_after_resize(event.row);
          }
          break;
        case TuiEvent::Kind::Paste: {
          std::optional<ClipboardImage> image;
          if (event.text.empty()) {
            auto reading = support::run_blocking([] { return SystemClipboard().read_image(); });
            auto read = co_await std::move(reading);
            if (read) image = std::move(*read);
          }
          PreparedClipboard clipboard(std::move(image));
          handle_paste(app, event.text, clipboard);
          break;
        }
        case TuiEvent::Kind::Key: {
          std::size_t wrap = app.input_width;
          outgoing = handle_key(app, event.key, event.read_at, wrap);
          break;
        }
      }
      for (auto& out : outgoing) {
        auto sending = client.request(out.request);
        auto sent = co_await std::move(sending);
        if (!sent) {
          failure = sent.error().to_string();
          stop = true;
          break;
        }
        if (out.on_success) out.on_success(app);
      }
      if (app.quit_requested) stop = true;
    }
    if (failure) co_return std::unexpected(*failure);
    if (stop) break;
    if (awaiting_report && Clock::now() >= *awaiting_report) {
      awaiting_report.reset();
      s.terminal->relocate_after_resize(std::nullopt);
    }
    run_stream_pacing(app, pacing, Clock::now());
    if (app.commands_stale) {
      app.commands_stale = false;
      if (app.session_id) {
        auto listing = client.request(server::handler::ClientRequest{server::handler::request::ListCommands{}});
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::unexpected(listed.error().to_string());
      }
    }
    if (awaiting_report) continue;
    auto drawn = draw();
    if (!drawn) co_return std::unexpected(drawn.error());
  }

  s.teardown();
  if (exit_message) std::fprintf(stderr, "[TUI] exited abnormally: %s\n", exit_message->c_str());
  co_return status;
}

}  // namespace quorvane::cli::tui
