// How an allow rule for a program judges the command line of a `shell` or `terminal` call.
// The line is split into words as the shell splits it (quotes and escapes removed); a line
// whose words the shell would only know when it runs them (a parameter, a brace list, another
// user's home, more than one command) cannot be judged. Of the words, the policies need three
// things: which word names the program that finally runs (wrappers such as `env`, `timeout`
// or `sudo` are looked through; `xargs`, a shell's `-c` and `eval` run what their arguments
// say), whether an option makes that program run others or write files (find's `-exec`,
// git's `-c`, sed's `-i`, ...), and which words may name files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::session::pipeline {

/// One word of a command line, as the program receives it.
struct CommandWord {
  /// The word after quote removal.
  std::string text;
  /// For a word holding an unquoted "*", "?" or "[" the shell expands: the word as an
  /// `fnmatch` pattern, every quoted or escaped character escaped with a back-slash; else
  /// empty.
  std::string pattern;
};

/// The words of `command` when it is one simple command whose words are known before it
/// runs: no operator anywhere (";", "&", "|", a line break, a back-quote, "<", ">", "$(",
/// "${"), no "#", "(" or ")" outside quotes, balanced quotes, no leading variable assignment,
/// no parameter expansion, no brace list and no "~" other than the user's own home. Else none.
std::optional<std::vector<CommandWord>> split_command_words(std::string_view command);

/// The index of the word naming the program `words` finally run: the first word, or past the
/// wrappers that run the command their arguments name (`env`, `command`, `exec`, `nice`,
/// `nohup`, `setsid`, `timeout`, `stdbuf`, `time`, `sudo`, `doas`) the word of that command.
/// For a shell given `-c` and for `eval`, which run a script made of their arguments, the last
/// word. None when it cannot be known: `xargs`, a wrapper option this code does not know, one
/// that changes the directory or splits a string into words.
std::optional<std::size_t> program_word(const std::vector<std::string>& words);

/// Whether the program named at `words[program]` is given an option or a script that runs
/// another program or writes files: find's `-exec`, `-execdir`, `-ok`, `-okdir`, `-delete`,
/// `-fprint*`, `-fls`; git's `-c`, `-C`, `--config-env`, `--exec-path`, `--git-dir`,
/// `--work-tree` before its subcommand, `--output` anywhere and `grep -O`; ripgrep's `--pre`
/// and `--hostname-bin`; tar's
/// command options (`--to-command`, `--use-compress-program` or `-I`, `--checkpoint-action`,
/// `--info-script` or `-F`, `--new-volume-script`, `--rsh-command`, `--rmt-command`); sed's
/// `-i`, `-f` and the `e`, `w`, `W`, `r` and `R` commands and flags of its scripts. Long
/// options count in every abbreviation their program accepts.
bool runs_or_writes(const std::vector<std::string>& words, std::size_t program);

/// What a program reads besides the files its words name.
enum class UnnamedReads : std::uint8_t {
  /// Only the files its words name.
  none,
  /// Every file below each directory its words name (`grep -r`, rg, tar, `diff -r`,
  /// `zip -r`, `rsync -r`, `scp -r`, `git diff --no-index`).
  below_named,
  /// The same, and every file below the directory it runs in: a recursive search given no
  /// file to search (`grep -r`, rg, ag, ack, `git grep --untracked` or `--no-index`).
  below_named_and_here,
  /// Files whose names it reads from a file or from its input (`--files0-from`, tar's
  /// `-T`, cpio, `zip -@`, rsync's `--files-from`).
  listed,
};

/// What the program named at `words[program]` reads besides the files its words name.
UnnamedReads unnamed_reads(const std::vector<std::string>& words, std::size_t program);

/// The words among `words` (after the first) that may name files: each word, and the value
/// of each word holding "=" (an option's or an assignment's; never expanded as a glob), and
/// each of these without a leading "@" (a file whose content a program reads in its place,
/// such as curl's `-d @file` or a compiler's response file).
std::vector<CommandWord> path_texts(const std::vector<CommandWord>& words);

/// Whether the program `word` names is a shell (which runs the script its input holds).
bool is_shell(std::string_view word);

/// The paths a glob word expands to, relative words taken against `base` (absolute): its
/// matches in the shell's order of directories (a leading "." matched only explicitly),
/// the word itself, unescaped, when nothing matches; none when the expansion would read
/// or match more entries than a judgement may.
std::optional<std::vector<std::string>> expand_glob_word(const std::string& pattern, const std::string& base);

}  // namespace quorvane::session::pipeline
