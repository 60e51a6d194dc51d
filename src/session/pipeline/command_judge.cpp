// Splitting a command line into words, looking through wrappers, and recognising the options
// that run programs or write files.
#include "session/pipeline/command_judge.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <span>

namespace quorvane::session::pipeline {

namespace {

// A glob word may make a judgement read this many directory entries...
constexpr std::size_t kMaxGlobEntriesRead = 10'000;
// ... and expand to this many paths; past either the command is not judged.
constexpr std::size_t kMaxGlobMatches = 1'000;

bool is_word_blank(char c) { return c == ' ' || c == '\t'; }

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

/// Whether a "$" followed by `next` starts an expansion (a parameter, a special parameter,
/// a quoted string of its own): anything else leaves the "$" as it stands.
bool starts_expansion(char next) {
  return is_name_start(next) || std::isdigit(static_cast<unsigned char>(next)) ||
         std::string_view("?*@#!$-'\"{(").find(next) != std::string_view::npos;
}

/// Whether `command` has no operator, comment or subshell and no leading assignment (the
/// line-level half of `split_command_words`).
bool is_one_simple_command(std::string_view command) {
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Refused anywhere, quoted or escaped alike.
    if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == '`' || c == '<' || c == '>') return false;
    if (c == '$' && i + 1 < command.size() && (command[i + 1] == '(' || command[i + 1] == '{')) return false;
    if (escaped) {
      escaped = false;
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' || c == '(' || c == ')') {
      return false;
    }
  }
  if (quote || escaped) return false;
  // A first word of the form NAME=... sets a variable for the command that follows it.
  const auto first = command.find_first_not_of(" \t");
  if (first == std::string_view::npos) return true;
  std::size_t name_end = first;
  while (name_end < command.size() && is_name_char(command[name_end])) ++name_end;
  const bool assignment = name_end > first && is_name_start(command[first]) && name_end < command.size() &&
                          command[name_end] == '=';
  return !assignment;
}

/// A word being read: its text, its pattern form and what the shell would do with it.
struct WordBuilder {
  CommandWord word;
  bool started = false;
  bool has_glob = false;
  bool brace_open = false;
  bool unknowable = false;
  // The word began with an unquoted "~".
  bool tilde = false;

  void quoted(char c) {
    started = true;
    word.text += c;
    if (is_glob_char(c) || c == '\\') word.pattern += '\\';
    word.pattern += c;
  }
  void unquoted(char c, char next) {
    if (c == '~' && !started) tilde = true;
    started = true;
    if (is_glob_char(c)) has_glob = true;
    if (c == '{') brace_open = true;
    // A brace list ("a{b,c}", "{1..3}") becomes several words.
    if (brace_open && (c == ',' || (c == '.' && next == '.'))) unknowable = true;
    // In a word of the form NAME=..., the shell expands an unquoted "~" after the "=".
    if (c == '~' && !word.text.empty() && looks_like_assignment()) unknowable = true;
    word.text += c;
    if (c == '\\') word.pattern += '\\';
    word.pattern += c;
  }
  bool looks_like_assignment() const {
    const auto eq = word.text.find('=');
    if (eq == std::string::npos || eq == 0 || !is_name_start(word.text[0])) return false;
    return std::all_of(word.text.begin(), word.text.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
  }
  /// Ends the word: false when its value cannot be known here.
  bool finish(std::vector<CommandWord>& out) {
    if (!started) return true;
    // "~" alone or "~/..." is the user's home; "~name", "~+" and "~-" are not known here.
    if (tilde && word.text.size() > 1 && word.text[1] != '/') return false;
    if (unknowable) return false;
    if (!has_glob) word.pattern.clear();
    out.push_back(std::move(word));
    *this = WordBuilder();
    return true;
  }
};

/// The name a program word runs by: its last path component.
std::string_view program_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool named_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

/// The options a wrapper takes before the command it runs.
struct OptionSpec {
  /// Single-letter options without a value.
  std::string_view flags;
  /// Single-letter options taking a value (the rest of the word or the next word).
  std::string_view valued;
  /// Long options without a value (also accepted with "=value").
  std::initializer_list<std::string_view> long_flags;
  /// Long options taking a value ("--name=value" or "--name value").
  std::initializer_list<std::string_view> long_valued;
};

/// The index of the first word at or after `i` that is not an option of `spec` ("--" ends
/// the options and is skipped); none when an option `spec` does not know is met.
std::optional<std::size_t> skip_options(const std::vector<std::string>& words, std::size_t i, const OptionSpec& spec) {
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "--") return i + 1;
    if (word.size() < 2 || word[0] != '-') return i;
    if (word.starts_with("--")) {
      const auto eq = word.find('=');
      const std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (named_one_of(name, spec.long_flags)) {
        ++i;
      } else if (named_one_of(name, spec.long_valued)) {
        i += eq == std::string::npos ? 2 : 1;
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::size_t next = i + 1;
    for (std::size_t k = 1; k < word.size(); ++k) {
      const char c = word[k];
      if (spec.flags.find(c) != std::string_view::npos) continue;
      if (spec.valued.find(c) == std::string_view::npos) return std::nullopt;
      if (k + 1 == word.size()) next = i + 2;
      break;
    }
    i = next;
  }
  return i;
}

bool is_shell_program(std::string_view name) {
  return named_one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "csh", "tcsh"});
}

/// Whether a shell's arguments give it a script to run (`-c` alone or in a cluster such as
/// `-lc`, or fish's `--command`), wherever they stand.
bool shell_runs_script(const std::vector<std::string>& words, std::size_t program) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.starts_with("--")) {
      if (word.size() > 2 && std::string_view("--command").starts_with(std::string_view(word).substr(0, word.find('='))))
        return true;
      continue;
    }
    if (word.size() >= 2 && (word[0] == '-' || word[0] == '+') && word.find('c', 1) != std::string::npos &&
        std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
      return true;
  }
  return false;
}

// What a wrapper does with the words after it: where the command it runs begins.
std::optional<std::size_t> after_wrapper(std::string_view name, const std::vector<std::string>& words, std::size_t i) {
  if (name == "env") {
    auto at = skip_options(words, i,
                           {"i0v", "u",
                            {"ignore-environment", "null", "debug", "list-signal-handling", "block-signal",
                             "default-signal", "ignore-signal"},
                            {"unset"}});
    if (!at) return std::nullopt;  // -S splits a string into words, -C changes the directory
    std::size_t next = *at;
    if (next < words.size() && words[next] == "-") ++next;
    // NAME=value words set variables for the command.
    while (next < words.size() && words[next].find('=') != std::string::npos && is_name_start(words[next][0])) ++next;
    return next;
  }
  if (name == "command") return skip_options(words, i, {"pvV", "", {}, {}});
  if (name == "exec") return skip_options(words, i, {"cl", "a", {}, {}});
  if (name == "nohup") return skip_options(words, i, {"", "", {}, {}});
  if (name == "setsid") return skip_options(words, i, {"cfw", "", {"ctty", "fork", "wait"}, {}});
  if (name == "stdbuf") return skip_options(words, i, {"", "ioe", {}, {"input", "output", "error"}});
  if (name == "time") return skip_options(words, i, {"pvaq", "of", {"portability", "verbose", "append", "quiet"},
                                                     {"output", "format"}});
  if (name == "nice") {
    // "nice -10 cmd" is an adjustment of 10.
    if (i < words.size() && words[i].size() > 1 && words[i][0] == '-' &&
        std::all_of(words[i].begin() + 1, words[i].end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      ++i;
    return skip_options(words, i, {"", "n", {}, {"adjustment"}});
  }
  if (name == "timeout") {
    auto at = skip_options(words, i, {"v", "ks", {"preserve-status", "foreground", "verbose"}, {"kill-after", "signal"}});
    if (!at) return std::nullopt;
    return *at + 1;  // the duration
  }
  if (name == "sudo") {
    // -i and -s run a shell, -D changes the directory, -e edits files: not judged here.
    auto at = skip_options(words, i,
                           {"AbEHkKnPSB", "ugCprtTU",
                            {"preserve-env", "askpass", "background", "non-interactive", "stdin", "reset-timestamp",
                             "set-home", "bell"},
                            {"user", "group", "close-from", "prompt", "role", "type", "command-timeout", "other-user"}});
    if (!at) return std::nullopt;
    std::size_t next = *at;
    while (next < words.size() && words[next].find('=') != std::string::npos && is_name_start(words[next][0])) ++next;
    return next;
  }
  if (name == "doas") return skip_options(words, i, {"nL", "ua", {}, {}});
  return i;  // not a wrapper
}

bool is_wrapper(std::string_view name) {
  return named_one_of(name, {"env", "command", "exec", "nice", "nohup", "setsid", "timeout", "stdbuf", "time", "sudo",
                          "doas"});
}

/// Whether the long option `word` ("--name" or "--name=value") names one of `names`, in full
/// or abbreviated as getopt accepts it.
bool long_option_names(std::string_view word, std::initializer_list<std::string_view> names) {
  if (!word.starts_with("--") || word.size() == 2) return false;
  const std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                        : word.find('=') - 2);
  if (name.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](std::string_view full) { return full.starts_with(name); });
}

bool is_short_cluster(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] != '-'; }

bool find_reaches_out(const std::vector<std::string>& words, std::size_t program) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (named_one_of(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls"}) || w.starts_with("-fprint")) return true;
  }
  return false;
}

bool git_reaches_out(const std::vector<std::string>& words, std::size_t program) {
  std::size_t i = program + 1;
  // Options before the subcommand.
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-c") || w.starts_with("-C")) return true;
    if (long_option_names(w, {"config-env", "exec-path", "git-dir", "work-tree"})) return true;
  }
  const bool grep = i < words.size() && words[i] == "grep";
  for (; i < words.size(); ++i) {
    if (long_option_names(words[i], {"output", "open-files-in-pager"})) return true;
    // `git grep -O<program>` opens the matching files in that program.
    if (grep && is_short_cluster(words[i]) && words[i].find('O') != std::string::npos) return true;
  }
  return false;
}

bool ripgrep_reaches_out(const std::vector<std::string>& words, std::size_t program) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--pre" || w.starts_with("--pre=") || w == "--hostname-bin" || w.starts_with("--hostname-bin=")) return true;
  }
  return false;
}

bool tar_reaches_out(const std::vector<std::string>& words, std::size_t program) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (long_option_names(w, {"to-command", "use-compress-program", "checkpoint-action", "info-script",
                              "new-volume-script", "rsh-command", "rmt-command"}))
      return true;
    // Short options, and the first word's letters in the old style ("tar xIf ...").
    const bool letters = is_short_cluster(w) || (i == program + 1 && !w.starts_with("-"));
    if (letters && (w.find('I') != std::string::npos || w.find('F') != std::string::npos)) return true;
  }
  return false;
}

/// Whether a sed script holds a command that runs a program or reads or writes a file other
/// than its input: `e`, `w`, `W`, `r`, `R`, or the `e` or `w` flag of `s`. A script this
/// reader cannot follow counts as one.
bool sed_script_reaches_out(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_spaces = [&] {
    while (i < n && is_word_blank(s[i])) ++i;
  };
  auto digits = [&] {
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Past the next unescaped `delimiter`; false when there is none.
  auto skip_until = [&](char delimiter) {
    while (i < n && s[i] != delimiter) i += s[i] == '\\' ? 2 : 1;
    if (i >= n) return false;
    ++i;
    return true;
  };
  // One address at `i`; false when it cannot be read.
  auto address = [&](bool second) {
    if (i >= n) return !second;
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits();
      if (i < n && s[i] == '~') {
        ++i;
        digits();
      }
    } else if (c == '$') {
      ++i;
    } else if (c == '/' || c == '\\') {
      if (c == '\\') ++i;
      if (i >= n) return false;
      const char delimiter = s[i++];
      if (!skip_until(delimiter)) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (second && (c == '+' || c == '~')) {
      ++i;
      digits();
    } else if (second) {
      return false;
    }
    return true;
  };
  while (true) {
    while (i < n && (is_word_blank(s[i]) || s[i] == ';')) ++i;
    if (i >= n) return false;
    if (!address(false)) return true;
    skip_spaces();
    if (i < n && s[i] == ',') {
      ++i;
      skip_spaces();
      if (!address(true)) return true;
    }
    skip_spaces();
    while (i < n && s[i] == '!') {
      ++i;
      skip_spaces();
    }
    if (i >= n) return true;
    const char command = s[i++];
    switch (command) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'x': case 'n':
      case 'N': case 'p': case 'P': case 'z': case 'F':
        continue;
      case 'q': case 'Q': case 'l': case 'L':
        skip_spaces();
        digits();
        continue;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i < n && s[i] != ';' && s[i] != '}') ++i;
        continue;
      case 'a': case 'i': case 'c': case '#':
        return false;  // the rest of the script is text
      case 's': {
        if (i >= n || s[i] == '\\') return true;
        const char delimiter = s[i++];
        if (!skip_until(delimiter) || !skip_until(delimiter)) return true;
        while (i < n && !is_word_blank(s[i]) && s[i] != ';' && s[i] != '}') {
          const char flag = s[i++];
          if (flag == 'e' || flag == 'w') return true;
          if (std::string_view("gpiImM0123456789").find(flag) == std::string_view::npos) return true;
        }
        continue;
      }
      case 'y': {
        if (i >= n || s[i] == '\\') return true;
        const char delimiter = s[i++];
        if (!skip_until(delimiter) || !skip_until(delimiter)) return true;
        continue;
      }
      default:
        return true;  // e, w, W, r, R and what is not known
    }
  }
}

bool sed_reaches_out(const std::vector<std::string>& words, std::size_t program) {
  std::vector<std::string> scripts;
  bool script_option = false;
  std::optional<std::string> first_operand;
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      if (!first_operand && i + 1 < words.size()) first_operand = words[i + 1];
      break;
    }
    if (w.starts_with("--")) {
      if (long_option_names(w, {"in-place", "file"})) return true;
      if (long_option_names(w, {"expression"})) {
        script_option = true;
        const auto eq = w.find('=');
        if (eq != std::string::npos) {
          scripts.push_back(w.substr(eq + 1));
        } else if (i + 1 < words.size()) {
          scripts.push_back(words[++i]);
        }
        continue;
      }
      if (long_option_names(w, {"line-length"})) {
        if (w.find('=') == std::string::npos) ++i;
        continue;
      }
      if (long_option_names(w, {"quiet", "silent", "debug", "posix", "regexp-extended", "separate", "sandbox",
                                "unbuffered", "null-data", "zero-terminated", "follow-symlinks", "help", "version"}))
        continue;
      return true;
    }
    if (is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (std::string_view("nsEruz").find(c) != std::string_view::npos) continue;
        if (c == 'e' || c == 'l') {
          const std::string value = k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < words.size() ? words[++i] : "");
          if (c == 'e') {
            script_option = true;
            scripts.push_back(value);
          }
          break;
        }
        return true;  // -i edits in place, -f reads a script file, others are not known
      }
      continue;
    }
    if (!first_operand) first_operand = w;
  }
  if (!script_option && first_operand) scripts.push_back(*first_operand);
  return std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) { return sed_script_reaches_out(s); });
}

/// Whether the long option `word` is exactly one of `names` ("--name" or "--name=value").
bool long_option_is(std::string_view word, std::span<const std::string_view> names) {
  if (!word.starts_with("--")) return false;
  const std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                        : word.find('=') - 2);
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// The value of the option at `words[i]`: after its "=" (long) or after the letter at `k`
/// (short), else the next word; empty when there is none.
std::string_view option_value(const std::vector<std::string>& words, std::size_t i, std::size_t k) {
  const std::string& w = words[i];
  if (w.starts_with("--")) {
    const auto eq = w.find('=');
    if (eq != std::string::npos) return std::string_view(w).substr(eq + 1);
  } else if (k + 1 < w.size()) {
    return std::string_view(w).substr(k + 1);
  }
  return i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view();
}

/// How a search program reads its options: the letters taking a value, those among them
/// giving the pattern (so that every operand names a file), the long options known to take
/// no value and the long options giving the pattern.
struct SearchOptions {
  std::string_view valued;
  std::string_view pattern;
  std::span<const std::string_view> long_flags;
  std::span<const std::string_view> long_pattern;
};

/// Whether a search program given `words` searches the directory it runs in, because no
/// operand names a file to search. Where the reading is in doubt (a long option that may
/// take the next word, an abbreviation) it takes the reading with fewer operands.
bool searches_here(const std::vector<std::string>& words, std::size_t program, const SearchOptions& spec) {
  bool pattern_given = false;
  bool options_end = false;
  std::size_t operands = 0;
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (options_end || w.size() < 2 || w[0] != '-') {
      ++operands;
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w.starts_with("--")) {
      if (long_option_is(w, spec.long_pattern)) pattern_given = true;
      if (w.find('=') == std::string::npos && !long_option_is(w, spec.long_flags)) ++i;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (spec.valued.find(w[k]) == std::string_view::npos) continue;
      if (spec.pattern.find(w[k]) != std::string_view::npos) pattern_given = true;
      if (k + 1 == w.size()) ++i;
      break;
    }
  }
  const std::size_t files = pattern_given || operands == 0 ? operands : operands - 1;
  return files == 0;
}

constexpr std::array<std::string_view, 29> kGrepFlags = {
    "recursive", "dereference-recursive", "ignore-case", "no-ignore-case", "invert-match", "word-regexp",
    "line-regexp", "count", "files-with-matches", "files-without-match", "only-matching", "quiet", "silent",
    "no-messages", "byte-offset", "with-filename", "no-filename", "line-number", "line-buffered", "initial-tab",
    "null", "null-data", "text", "extended-regexp", "fixed-strings", "basic-regexp", "perl-regexp", "color",
    "colour"};

constexpr std::array<std::string_view, 44> kRipgrepFlags = {
    "hidden", "no-ignore", "no-ignore-vcs", "no-ignore-parent", "no-ignore-dot", "ignore-case", "smart-case",
    "case-sensitive", "line-number", "no-line-number", "count", "count-matches", "files-with-matches",
    "files-without-match", "fixed-strings", "word-regexp", "line-regexp", "invert-match", "follow", "json",
    "multiline", "heading", "no-heading", "with-filename", "no-filename", "only-matching", "vimgrep", "column",
    "null", "text", "search-zip", "unrestricted", "no-messages", "quiet", "pcre2", "trim", "stats", "files",
    "binary", "crlf", "passthru", "pretty", "byte-offset", "sort-files"};

// Both take the pattern from these options as well as from the first operand.
constexpr std::array<std::string_view, 2> kPatternOptions = {"regexp", "file"};

constexpr SearchOptions kGrepOptions = {"efmABCdDX", "ef", kGrepFlags, kPatternOptions};
constexpr SearchOptions kRipgrepOptions = {"ABCEMTdefgjmrt", "ef", kRipgrepFlags, kPatternOptions};

/// Whether grep reads the directories it is given, and below them (`-r`, `-R`, `-d recurse`).
bool grep_recurses(const std::vector<std::string>& words, std::size_t program) {
  if (program_name(words[program]) == "rgrep") return true;
  auto recurse = [](std::string_view value) {
    return !value.empty() && std::string_view("recurse").starts_with(value);
  };
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.starts_with("--")) {
      if (long_option_names(w, {"recursive", "dereference-recursive"})) return true;
      if (long_option_names(w, {"directories"}) && recurse(option_value(words, i, 0))) return true;
      continue;
    }
    if (!is_short_cluster(w)) continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'r' || c == 'R') return true;
      if (c == 'd' && recurse(option_value(words, i, k))) return true;
      if (kGrepOptions.valued.find(c) != std::string_view::npos) break;
    }
  }
  return false;
}

/// Whether one of `words` after the program is a short-option cluster holding one of
/// `letters` before a letter of `valued` (whose value ends the cluster), or a long option
/// `long_names` names; "--" ends the options.
bool has_option(const std::vector<std::string>& words, std::size_t program, std::string_view letters,
                std::string_view valued, std::initializer_list<std::string_view> long_names) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (long_option_names(w, long_names)) return true;
    if (!is_short_cluster(w)) continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (letters.find(w[k]) != std::string_view::npos) return true;
      if (valued.find(w[k]) != std::string_view::npos) break;
    }
  }
  return false;
}

UnnamedReads tar_reads(const std::vector<std::string>& words, std::size_t program) {
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (long_option_names(w, {"files-from"})) return UnnamedReads::listed;
    // Short options, and the first word's letters in the old style ("tar cTf ...").
    const bool letters = is_short_cluster(w) || (i == program + 1 && !w.starts_with("-"));
    if (letters && w.find('T') != std::string::npos) return UnnamedReads::listed;
  }
  return UnnamedReads::below_named;
}

UnnamedReads git_reads(const std::vector<std::string>& words, std::size_t program) {
  std::size_t i = program + 1;
  while (i < words.size() && words[i].starts_with("-")) ++i;
  if (i >= words.size()) return UnnamedReads::none;
  const std::string& subcommand = words[i];
  if (subcommand == "grep" && has_option(words, i, "", "", {"untracked", "no-index"})) {
    return UnnamedReads::below_named_and_here;
  }
  if (subcommand == "diff" && has_option(words, i, "", "", {"no-index"})) return UnnamedReads::below_named;
  return UnnamedReads::none;
}

}  // namespace

std::optional<std::vector<CommandWord>> split_command_words(std::string_view command) {
  if (!is_one_simple_command(command)) return std::nullopt;
  std::vector<CommandWord> words;
  WordBuilder word;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.quoted(c);
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && std::string_view("$`\"\\").find(next) != std::string_view::npos && next != '\0') {
        word.quoted(next);
        ++i;
      } else if (c == '$' && starts_expansion(next)) {
        return std::nullopt;
      } else {
        word.quoted(c);
      }
    } else if (is_word_blank(c)) {
      if (!word.finish(words)) return std::nullopt;
    } else if (c == '\\') {
      word.quoted(next);
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
      word.started = true;
    } else if (c == '$' && starts_expansion(next)) {
      return std::nullopt;
    } else {
      word.unquoted(c, next);
    }
  }
  if (!word.finish(words)) return std::nullopt;
  return words;
}

std::optional<std::size_t> program_word(const std::vector<std::string>& words) {
  std::size_t at = 0;
  while (at < words.size()) {
    const std::string_view name = program_name(words[at]);
    if (name == "xargs") return std::nullopt;
    if (name == "eval" || (is_shell_program(name) && shell_runs_script(words, at))) return words.size() - 1;
    if (!is_wrapper(name)) return at;
    auto inner = after_wrapper(name, words, at + 1);
    if (!inner) return std::nullopt;
    if (*inner >= words.size()) return at;  // nothing to run: the wrapper alone
    at = *inner;
  }
  return std::nullopt;
}

bool runs_or_writes(const std::vector<std::string>& words, std::size_t program) {
  if (program >= words.size()) return false;
  const std::string_view name = program_name(words[program]);
  if (name == "find") return find_reaches_out(words, program);
  if (name == "git") return git_reaches_out(words, program);
  if (name == "rg") return ripgrep_reaches_out(words, program);
  if (name == "tar") return tar_reaches_out(words, program);
  if (name == "sed") return sed_reaches_out(words, program);
  return false;
}

UnnamedReads unnamed_reads(const std::vector<std::string>& words, std::size_t program) {
  if (program >= words.size()) return UnnamedReads::none;
  const std::string_view name = program_name(words[program]);
  if (named_one_of(name, {"grep", "egrep", "fgrep", "rgrep"})) {
    if (!grep_recurses(words, program)) return UnnamedReads::none;
    return searches_here(words, program, kGrepOptions) ? UnnamedReads::below_named_and_here
                                                       : UnnamedReads::below_named;
  }
  if (named_one_of(name, {"rg", "ripgrep"})) {
    return searches_here(words, program, kRipgrepOptions) ? UnnamedReads::below_named_and_here
                                                          : UnnamedReads::below_named;
  }
  if (named_one_of(name, {"ag", "ack", "ack-grep"})) return UnnamedReads::below_named_and_here;
  if (name == "git") return git_reads(words, program);
  if (name == "tar") return tar_reads(words, program);
  if (name == "cpio") return UnnamedReads::listed;
  if (named_one_of(name, {"sort", "wc", "du"})) {
    return has_option(words, program, "", "", {"files0-from"}) ? UnnamedReads::listed : UnnamedReads::none;
  }
  if (name == "zip") {
    if (has_option(words, program, "@", "bntxiPOZ", {"names-stdin"})) return UnnamedReads::listed;
    return has_option(words, program, "rR", "bntxiPOZ", {"recurse-paths", "recurse-patterns"})
               ? UnnamedReads::below_named
               : UnnamedReads::none;
  }
  if (name == "rsync") {
    if (has_option(words, program, "", "", {"files-from"})) return UnnamedReads::listed;
    return has_option(words, program, "ra", "eBfT", {"recursive", "archive"}) ? UnnamedReads::below_named
                                                                                : UnnamedReads::none;
  }
  if (name == "scp") {
    return has_option(words, program, "r", "cFiJloPS", {}) ? UnnamedReads::below_named : UnnamedReads::none;
  }
  if (name == "diff") {
    return has_option(words, program, "r", "CDFILSUWXx", {"recursive"}) ? UnnamedReads::below_named
                                                                           : UnnamedReads::none;
  }
  return UnnamedReads::none;
}

std::vector<CommandWord> path_texts(const std::vector<CommandWord>& words) {
  std::vector<CommandWord> out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const CommandWord& word = words[i];
    // An option is a path as well: after "--" it may be one, and as a relative name it only
    // reaches outside the working directory when it climbs out.
    auto add = [&](CommandWord form) {
      // "@file" is the file's content given in the word's place (curl's data, response files).
      if (form.text.size() > 1 && form.text[0] == '@') out.push_back({form.text.substr(1), {}});
      out.push_back(std::move(form));
    };
    if (!word.text.empty() && word.text != "-") add(word);
    const auto eq = word.text.find('=');
    if (eq != std::string::npos && eq + 1 < word.text.size()) add({word.text.substr(eq + 1), {}});
  }
  return out;
}

bool is_shell(std::string_view word) { return is_shell_program(program_name(word)); }

std::optional<std::vector<std::string>> expand_glob_word(const std::string& pattern, const std::string& base) {
  auto unescape = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  };
  auto has_meta = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (is_glob_char(text[i])) {
        return true;
      }
    }
    return false;
  };
  auto join = [](const std::string& dir, std::string_view name) {
    return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
  };
  std::vector<std::string> candidates{pattern.starts_with('/') ? std::string("/") : base};
  std::size_t read = 0;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty()) continue;
    if (!has_meta(component)) {
      const std::string literal = unescape(component);
      for (auto& candidate : candidates) candidate = join(candidate, literal);
      continue;
    }
    const std::string glob(component);
    std::vector<std::string> matched;
    for (const auto& candidate : candidates) {
      DIR* handle = ::opendir(candidate.c_str());
      if (handle == nullptr) continue;
      while (const dirent* entry = ::readdir(handle)) {
        if (++read > kMaxGlobEntriesRead) {
          ::closedir(handle);
          return std::nullopt;
        }
        if (::fnmatch(glob.c_str(), entry->d_name, FNM_PERIOD) == 0) matched.push_back(join(candidate, entry->d_name));
      }
      ::closedir(handle);
      if (matched.size() > kMaxGlobMatches) return std::nullopt;
    }
    if (matched.empty()) {
      // Nothing matches: the shell passes the word on as it stands.
      const std::string literal = unescape(pattern);
      return std::vector<std::string>{literal.starts_with('/') ? literal : join(base, literal)};
    }
    candidates = std::move(matched);
  }
  return candidates;
}

}  // namespace quorvane::session::pipeline
