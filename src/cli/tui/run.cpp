// The run loop. Server messages (pumped from the client's subscription), terminal input
// (from the tty reader thread) and the loop's own wake-ups arrive on one queue in the order
// they came; the loop takes whatever is queued as one batch, runs stream pacing once and
// redraws once. It sleeps on that queue, or, while a frame waits for its time, until that
// time. Two waits exist only while they matter, each a timer task that posts a wake-up: the
// terminal's answer to a cursor query after a resize, and the release of streamed answer
// lines still held back by pacing.
//
// Frames are written by a thread of their own (`TtyWriter`), in order. While the terminal
// reads one frame the loop goes on handling messages, and draws the next frame once the
// terminal has taken the last (the writer posts a wake-up); a batch that takes longer than
// a frame's time is cut where a frame can go out, so a long answer that arrives at once is
// shown while the rest of it is still being handled.
//
// A resize is measured before anything is drawn at the new size: the terminal moves (and,
// when it grows, pulls back from its scrollback) the rows on screen, and only its answer
// to a cursor query says where the viewport went. No frame is drawn while such an answer
// is awaited, so the query always measures the cursor the last frame left.
#include "cli/tui/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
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

// How long the terminal may take to say where the cursor went after a resize: long for a
// terminal that answered the start-up query (drawing without its answer can wipe rows it
// pulled back from its scrollback), short for one that did not.
constexpr auto kResizeReportWait = std::chrono::milliseconds(2000);
constexpr auto kResizeReportWaitUnanswered = std::chrono::milliseconds(250);
// How often held-back answer lines are looked at again when no message arrives.
constexpr auto kPacingTick = std::chrono::milliseconds(50);
// The shortest time between two frames: a stream of small messages is drawn at most about
// sixty times a second, however fast it arrives.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

struct SubscriptionEnded {};
// A timer the loop set has run out.
struct WakeUp {};
// The clipboard read an empty paste asked for (read and decoded on the blocking pool).
struct ClipboardRead {
  std::optional<ClipboardImage> image;
};

using LoopInput = std::variant<core::ServerMessage, TtyInput, SubscriptionEnded, WakeUp, ClipboardRead>;

Awaitable<void> read_clipboard(support::UnboundedSender<LoopInput> out) {
  auto reading = support::run_blocking([] { return SystemClipboard().read_image(); });
  auto read = co_await std::move(reading);
  ClipboardRead result;
  if (read) result.image = std::move(*read);
  (void)out.send(LoopInput{std::move(result)});
}

Awaitable<void> wake_after(Clock::duration wait, support::UnboundedSender<LoopInput> out) {
  auto sleeping = support::sleep_for(wait);
  co_await std::move(sleeping);
  (void)out.send(LoopInput{WakeUp{}});
}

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
  std::unique_ptr<TtyWriter> writer;
  std::unique_ptr<InlineTerminal> terminal;
  std::unique_ptr<TtyReader> reader;
  bool bracketed_paste = false;

  bool torn_down = false;

  // Puts the terminal back, once: a second restore would move the cursor over whatever
  // was printed after the first. The restore goes out after the frames still queued, and
  // raw mode ends only once all of it is written.
  void teardown() {
    if (torn_down) return;
    torn_down = true;
    if (reader) reader->stop();
    if (terminal) {
      terminal->restore();
    } else if (tty && bracketed_paste) {
      (void)tty->write("\x1b[?25h\x1b[?2004l");
    }
    bracketed_paste = false;
    if (writer) {
      writer->stop();
      if (tty) tty->set_writer(nullptr);
    }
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
  const auto report_wait = probed->has_value() ? kResizeReportWait : kResizeReportWaitUnanswered;

  // Frames are written on a thread of their own from here on (the probe above read its
  // answer before any of them).
  s.writer = std::make_unique<TtyWriter>();
  s.tty->set_writer(s.writer.get());
  auto screen = s.tty->screen_size();
  s.terminal = std::make_unique<InlineTerminal>(*s.tty, cursor, screen.value_or(std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  App app;
  app.theme = select_theme();
  app.input_width = input_width_for(screen);
  app.screen_width = s.terminal->screen().first;
  PacingState pacing;

  auto [inputs, queue] = support::unbounded_queue<LoopInput>();
  support::TaskGroup helpers;
  // Kept for the loop's own wake-ups; the pump reports the end of the subscription itself.
  support::UnboundedSender<LoopInput> wake_sender = inputs;
  auto pump = support::spawn_named("tui_server_messages", pump_server_messages(std::move(*subscribed), inputs));
  struct AbortOnExit {
    support::TaskHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_pump{pump};
  s.reader = std::make_unique<TtyReader>(s.tty->fd(), [inputs](std::vector<TtyInput> batch) {
    for (auto& input : batch) (void)inputs.send(LoopInput{std::move(input)});
  });
  inputs = support::UnboundedSender<LoopInput>();

  // Cursor queries sent after a resize and not answered yet, the row the latest answer
  // gave, and when to stop waiting for the rest.
  int reports_awaited = 0;
  std::optional<std::uint16_t> reported_row;
  Clock::time_point report_deadline{};
  std::optional<Clock::time_point> wake_at;
  std::optional<Clock::time_point> last_draw;
  std::optional<Clock::time_point> frame_due;
  std::optional<std::string> exit_message;
  int status = 0;

  bool last_printed_blank = false;
  auto draw = [&]() -> std::expected<void, std::string> {
    std::size_t width = s.terminal->viewport_area().width;
    if (width == 0) width = s.terminal->screen().first;
    std::vector<StyledLine> lines;
    std::vector<HistoryItem> items = std::move(app.pending_history);
    app.pending_history.clear();
    lines.reserve(items.size());
    for (auto& item : items) {
      // A streamed answer's line is printed as it was rendered: it is moved, not copied.
      std::vector<StyledLine> rendered;
      if (item.kind == HistoryItem::Kind::Rendered) {
        rendered.push_back(std::move(item.rendered));
      } else {
        rendered = render_history_item(item, app.theme, width);
      }
      for (auto& line : rendered) {
        // Items each keep a blank line around them; where two meet, one is printed.
        bool blank = line.spans.empty() && line.style == TextStyle{};
        if (blank && last_printed_blank) continue;
        last_printed_blank = blank;
        lines.push_back(std::move(line));
      }
    }
    std::optional<std::uint16_t> columns = s.terminal->screen().first;
    FrameView view = render_frame(app, columns, utc_now_seconds());
    // The prompt counts as shown from the moment its frame starts to be written: a key the
    // terminal delivers while the write is still going on answers what it already shows.
    const Clock::time_point writing_from = Clock::now();
    auto drawn =
        s.terminal->draw_frame(view.desired_height(), std::move(lines), [&](Frame& frame) { layout_regions(frame, view); });
    if (!drawn) return drawn;
    if (app.pending_approval && !app.pending_approval->shown_at) app.pending_approval->shown_at = writing_from;
    return {};
  };

  auto first = draw();
  if (!first) co_return std::unexpected(first.error());
  {
    auto listing = client.request(server::handler::Operation{server::handler::op::ListCommands{}});
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error().to_string());
  }

  // Asks the terminal where the cursor went; its answer comes back as input.
  auto ask_cursor = [&]() -> std::expected<void, std::string> {
    auto asked = s.tty->write("\x1b[6n");
    if (!asked) return asked;
    ++reports_awaited;
    report_deadline = Clock::now() + report_wait;
    return {};
  };
  auto relocate = [&] {
    s.terminal->relocate_after_resize(reported_row);
    reports_awaited = 0;
    reported_row.reset();
    app.input_width = input_width_for(s.terminal->screen());
    app.screen_width = s.terminal->screen().first;
  };

  // Inputs taken from the queue and not handled yet: a long batch is cut where a frame can
  // go out, and the rest is handled while the terminal reads that frame.
  std::deque<LoopInput> carried;
  // Whether a frame could be written now: its time has come and the terminal has taken
  // the previous one.
  auto frame_ready = [&] {
    if (reports_awaited > 0 || !s.writer->idle()) return false;
    return !last_draw || Clock::now() >= *last_draw + kFrameInterval;
  };

  for (;;) {
    // One batch: the first input (waited for), then whatever else is already queued. While
    // a frame waits for its time the loop sleeps until then and takes everything that came
    // meanwhile as one batch: a fast stream would otherwise wake it for every message only
    // to queue the message for that frame.
    if (!carried.empty()) {
      // The rest of the last batch first.
    } else if (reports_awaited == 0 && frame_due) {
      auto left = *frame_due - Clock::now();
      if (left > Clock::duration::zero()) {
        auto sleeping = support::sleep_for(left);
        co_await std::move(sleeping);
      }
    } else {
      std::optional<Clock::time_point> wanted;
      if (reports_awaited > 0) {
        wanted = report_deadline;
      } else if (has_queued_stream_lines(app)) {
        wanted = Clock::now() + kPacingTick;
      }
      if (wanted && (!wake_at || *wanted < *wake_at)) {
        wake_at = *wanted;
        auto left = *wanted - Clock::now();
        helpers.spawn("tui_wake_up", wake_after(left > Clock::duration::zero() ? left : Clock::duration::zero(), wake_sender));
      }
      auto receiving = queue.recv();
      auto received = co_await std::move(receiving);
      if (!received) co_return std::unexpected(std::string("Stream disconnected"));
      carried.push_back(std::move(*received));
    }
    for (;;) {
      auto more = queue.try_recv();
      if (!more) break;
      carried.push_back(std::move(*more));
    }

    bool stop = false;
    std::optional<std::string> failure;
    while (!stop && !carried.empty()) {
      LoopInput input = std::move(carried.front());
      carried.pop_front();
      if (auto* message = std::get_if<core::ServerMessage>(&input)) {
        handle_server_message(app, *message);
        if (!carried.empty() && frame_ready()) break;
        continue;
      }
      if (auto* read = std::get_if<ClipboardRead>(&input)) {
        PreparedClipboard clipboard(std::move(read->image));
        handle_paste(app, "", clipboard);
        continue;
      }
      if (std::holds_alternative<WakeUp>(input)) {
        if (wake_at && Clock::now() >= *wake_at) wake_at.reset();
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
          auto asked = ask_cursor();
          if (!asked) {
            failure = asked.error();
            stop = true;
          }
          break;
        }
        case TuiEvent::Kind::CursorReport:
          if (reports_awaited > 0) {
            // Every answer measures the same cursor (nothing is drawn meanwhile); the
            // latest one has seen every resize before it.
            reported_row = event.row;
            if (--reports_awaited == 0) relocate();
          }
          break;
        case TuiEvent::Kind::Paste: {
          if (event.refused) {
            app.status = "Paste refused: larger than 16 MiB";
          } else if (event.text.empty()) {
            // The image is read and decoded off the loop; keys keep working meanwhile.
            helpers.spawn("tui_clipboard_read", read_clipboard(wake_sender));
          } else {
            PreparedClipboard none(std::nullopt);
            handle_paste(app, event.text, none);
          }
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
    if (reports_awaited > 0 && Clock::now() >= report_deadline) relocate();
    run_stream_pacing(app, pacing, Clock::now());
    {
      auto requests = std::move(app.queued_requests);
      app.queued_requests.clear();
      for (auto& out : requests) {
        auto sending = client.request(out.request);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(sent.error().to_string());
        if (out.on_success) out.on_success(app);
      }
    }
    if (app.commands_stale) {
      app.commands_stale = false;
      if (app.session_id) {
        auto listing = client.request(server::handler::Operation{server::handler::op::ListCommands{}});
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::unexpected(listed.error().to_string());
      }
    }
    // A size the viewport has not taken yet, even before its signal was read: measure first.
    if (reports_awaited == 0 && s.terminal->screen_changed()) {
      auto asked = ask_cursor();
      if (!asked) co_return std::unexpected(asked.error());
    }
    if (reports_awaited > 0) continue;
    auto now = Clock::now();
    if (last_draw && now < *last_draw + kFrameInterval) {
      frame_due = *last_draw + kFrameInterval;
      continue;
    }
    frame_due.reset();
    // The terminal is still reading the previous frame: this one is drawn once it is done,
    // with whatever came meanwhile.
    if (s.writer->notify_when_idle([wake = wake_sender]() mutable { (void)wake.send(LoopInput{WakeUp{}}); })) continue;
    auto drawn = draw();
    if (!drawn) co_return std::unexpected(drawn.error());
    last_draw = now;
  }

  s.teardown();
  if (exit_message) std::fprintf(stderr, "[TUI] exited abnormally: %s\n", exit_message->c_str());
  co_return status;
}

}  // namespace quorvane::cli::tui
