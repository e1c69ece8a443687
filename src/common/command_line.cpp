// The command-line parser: reading the arguments in order, and the help and usage texts.
#include "common/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/lossy_utf8.hpp"
#include "ldapv3/utf8.hpp"

namespace common::command_line {
namespace {

constexpr std::string_view help_help = "Print help";
constexpr std::string_view help_command_help = "Print this message or the help of the given subcommand(s)";

// Matches the whole argument only, so "--help=x" is not a request for help.
bool is_help(std::string_view a) { return a == "-h" || a == "--help"; }

// Two columns, the labels padded to the widest one; every row ends with a line feed. A
// row without text is its label alone, so that no line ends in blanks.
std::string two_columns(const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& [label, text] : rows) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, text] : rows) {
    out += text.empty() ? fmt::format("  {}\n", label) : fmt::format("  {:<{}}  {}\n", label, width, text);
  }
  return out;
}

// Gives "--fqdn <FQDN>" for an option with a value and the bare name for a flag. The usage line
// and the help rows share it, so both show an option alike.
std::string option_label(const OptionDef& o) {
  return o.value_name.empty() ? std::string(o.name) : fmt::format("{} <{}>", o.name, o.value_name);
}

// "Usage: PROG [SUB] [OPTIONS] --required <REQUIRED> ..."
std::string usage_line(std::string_view program, const CommandDef& command) {
  std::string line = fmt::format("Usage: {}", program);
  if (!command.name.empty()) line += fmt::format(" {}", command.name);
  line += " [OPTIONS]";
  for (const auto& o : command.options) {
    if (o.required) line += fmt::format(" {}", option_label(o));
  }
  return line;
}

std::string top_usage_line(std::string_view program) { return fmt::format("Usage: {} <COMMAND>", program); }
std::string help_usage_line(std::string_view program) { return fmt::format("Usage: {} help [COMMAND]", program); }

std::string command_help(std::string_view program, const CommandDef& command) {
  std::vector<std::pair<std::string, std::string_view>> rows;
  // Long-only options stand where they would after a short form.
  for (const auto& o : command.options) rows.emplace_back("    " + option_label(o), o.help);
  rows.emplace_back("-h, --help", help_help);
  std::string out =
      fmt::format("{}\n\n{}\n\nOptions:\n{}", command.about, usage_line(program, command), two_columns(rows));
  out.pop_back();  // the log line adds its own line feed
  return out;
}

// The help subcommand's own help text: it takes one subcommand name and no options.
std::string help_command_text(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nArguments:\n{}", help_command_help, help_usage_line(program),
                                two_columns({{"[COMMAND]", ""}}));
  out.pop_back();
  return out;
}

std::string top_help(std::string_view program, const ProgramDef& def) {
  std::vector<std::pair<std::string, std::string_view>> commands;
  for (const auto& c : def.commands) commands.emplace_back(std::string(c.name), c.about);
  // "help" is not in the program's table, since parse_raw handles it itself, so its row is added
  // by hand.
  commands.emplace_back("help", help_command_help);
  // Each two_columns block already ends with a line feed, so the single "\n" before "Options:"
  // makes an empty line.
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n{}\nOptions:\n{}", def.about, top_usage_line(program),
                                two_columns(commands), two_columns({{"-h, --help", help_help}}));
  out.pop_back();
  return out;
}

// One complaint in the shape every usage error has.
struct Complaint {
  std::string what;
  std::string usage;
};

// The lead is joined to the complaint without a separator, so any space between them has to be
// part of the lead.
std::string render(const ProgramDef& def, const Complaint& c) {
  return fmt::format("{}{}\n\n{}\n\nTry '--help' for more information.", def.wording.lead, c.what, c.usage);
}

std::string unexpected_arguments(const std::vector<std::string_view>& arguments) {
  // The verb is part of the inserted piece: one argument gives "argument was not expected", two
  // give "arguments were not expected".
  return fmt::format("The following argument{} not expected: {}", arguments.size() == 1 ? " was" : "s were",
                     fmt::join(arguments, " "));
}

// Reads the arguments of one command (those after its name); `first_position` is the
// position of the first of them among the process arguments.
class CommandReader {
 public:
  CommandReader(const CommandDef& command, const Wording& wording, std::span<const std::string> args,
                std::size_t first_position)
      : command_(command),
        wording_(wording),
        args_(args),
        first_position_(first_position),
        values_(command.options.size()) {}

  // The values, or the complaint.
  std::expected<std::vector<std::vector<std::string>>, std::string> read() {
    // Reading goes on after a problem, because occurrences and unexpected arguments are reported
    // from the whole list.
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (options_ended_) {
        unexpected_.push_back(a);
        continue;
      }
      if (a == "--") {
        // The first "--" is dropped silently; a second one falls under the branch above and is
        // listed as not expected.
        options_ended_ = true;
        continue;
      }
      const auto index = option_index(a);
      if (!index) {
        unexpected_.push_back(a);
        continue;
      }
      // read_option returns the last index it used and the loop steps past it. For "--fqdn host x"
      // it returns 1, so reading resumes at "x".
      i = read_option(*index, i);
    }
    // A problem is kept only when it came before every argument that is not expected.
    if (problem_) return std::unexpected(std::move(*problem_));
    if (!unexpected_.empty()) return std::unexpected(unexpected_arguments(unexpected_));
    if (auto missing = check_after_reading()) return std::unexpected(std::move(*missing));
    // The values are moved out of the member, as are the problem and its text above, so a reader
    // is good for one read() only.
    return std::move(values_);
  }

 private:
  // The option that `a` names, alone or followed by "=" and a value.
  std::optional<std::size_t> option_index(std::string_view a) const {
    for (std::size_t k = 0; k < command_.options.size(); ++k) {
      const std::string_view name = command_.options[k].name;
      // The "=" test keeps an option from matching a longer name that begins with its own:
      // "--port" does not match "--port-range". The size test comes first so that the index stays
      // within the text.
      if (a == name || (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')) return k;
    }
    return std::nullopt;
  }

  // Never taken as a value.
  bool reserved(std::string_view a) const { return is_help(a) || a == "--" || option_index(a).has_value(); }

  // Reads the option at args_[i] and its value; returns the index of the last argument used.
  std::size_t read_option(std::size_t index, std::size_t i) {
    const OptionDef& o = command_.options[index];
    const std::string_view a = args_[i];
    std::optional<std::string_view> inline_value;
    // option_index matched this argument, so anything longer than the name has "=" next. "--fqdn="
    // therefore yields a present but empty value, which is different from no value.
    if (a.size() > o.name.size()) inline_value = a.substr(o.name.size() + 1);

    std::string_view value;
    // Index of the argument that holds the value: the option's own for the "=" form, the next one
    // otherwise. It is both the position reported and the place where reading resumes.
    std::size_t value_at = i;
    if (o.value == ValueKind::none) {
      if (inline_value) return complain(i, fmt::format(fmt::runtime(wording_.flag_with_value), o.name, *inline_value));
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args_.size() && !reserved(args_[i + 1])) {
      value_at = i + 1;
      value = args_[value_at];
    } else {
      // Returns i, not i + 1, so that the reserved argument which stopped the search is still read
      // in its own right.
      return complain(i, fmt::format(fmt::runtime(wording_.missing_value), o.name, o.value_name));
    }

    switch (o.value) {
      case ValueKind::none: break;
      case ValueKind::text:
        if (!ldapv3::is_valid_utf8(value)) {
          // Converts an index within this command's arguments to a process position. In "prog sub
          // --a v" the value has index 1 and first_position_ is 2, giving 3.
          return complain(value_at,
                          fmt::format(fmt::runtime(wording_.value_not_utf8), o.name, first_position_ + value_at));
        }
        break;
      case ValueKind::path:
        if (value.empty()) return complain(value_at, fmt::format("{}: a value is required", o.name));
        break;
      case ValueKind::port:
        if (!port_number(value)) {
          return complain(value_at, fmt::format("{}: '{}' is not a number from 0 to 65535", o.name, value));
        }
        break;
    }
    // Comes after the checks of the value, so a malformed second value is reported as malformed,
    // not as a repetition.
    if (!values_[index].empty() && !o.repeatable) {
      return complain(value_at, fmt::format("{}: At Most 1 required but received {}", o.name, occurrences(index)));
    }
    // A flag stores an empty text here. Presence is therefore judged by whether the list has
    // entries, never by their content.
    values_[index].emplace_back(value);
    return value_at;
  }

  // Keeps the first problem only; reading goes on, for the arguments that are not expected.
  std::size_t complain(std::size_t last_used, std::string what) {
    // Both conditions matter: the first keeps the earliest problem, the second lets an earlier
    // unexpected argument take precedence over it.
    if (!problem_ && unexpected_.empty()) problem_ = std::move(what);
    return last_used;
  }

  // Every occurrence of an option, counted once its second one is seen. Option names are
  // never values, so the arguments before "--" that name it are all occurrences.
  std::size_t occurrences(std::size_t index) const {
    std::size_t n = 0;
    for (const auto& a : args_) {
      if (a == "--") break;
      // An argument that names no option yields nullopt, which equals no index. For "--a 1 --a 2
      // --a 3" the count is 3, although the complaint arises at the second.
      if (option_index(a) == index) ++n;
    }
    return n;
  }

  // Required options and relations, in table order.
  std::optional<std::string> check_after_reading() const {
    // Looks an option up by its full name, dashes included. A name missing from the table counts
    // as not given.
    const auto given = [&](std::string_view name) {
      for (std::size_t k = 0; k < command_.options.size(); ++k) {
        if (command_.options[k].name == name) return !values_[k].empty();
      }
      return false;
    };
    for (std::size_t k = 0; k < command_.options.size(); ++k) {
      const OptionDef& o = command_.options[k];
      const bool present = !values_[k].empty();
      // Each option has its required check and its relation checked before the next option's turn,
      // so a broken relation early in the table wins over a missing option further down.
      if (o.required && !present) return fmt::format("{} is required", o.name);
      if (!present) continue;
      const Relation& r = o.relation;
      if (r.kind == Relation::Kind::requires_option && !given(r.other)) {
        return fmt::format("{} requires {}", o.name, r.other);
      }
      if (r.kind == Relation::Kind::conflicts_with && given(r.other)) {
        // The option that carries the relation is named last: if --a conflicts with --b and both
        // are given, the text is "--b excludes --a". Declaring it on one side is enough.
        return fmt::format("{} excludes {}", r.other, o.name);
      }
    }
    return std::nullopt;
  }

  // The reader refers to the table, the wording and the arguments without copying them, so all
  // three must outlive it.
  const CommandDef& command_;
  const Wording& wording_;
  std::span<const std::string> args_;
  std::size_t first_position_;
  // One list per option, with the same index as command_.options; the constructor sizes it so that
  // read_option can index it directly.
  std::vector<std::vector<std::string>> values_;
  std::vector<std::string_view> unexpected_;
  std::optional<std::string> problem_;
  bool options_ended_ = false;
};

// The result points into def.commands itself, which parse_raw relies on to work out the command's
// index. Null means no such command.
const CommandDef* find_command(const ProgramDef& def, std::string_view name) {
  for (const auto& c : def.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Everything but the final replacement of invalid UTF-8.
std::expected<Parsed, std::string> parse_raw(const ProgramDef& def, std::span<const std::string> args) {
  const std::string program = program_name(args, def.name);
  const auto rest = args.empty() ? args : args.subspan(1);
  const bool help_asked = std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return is_help(a); });

  if (def.commands.size() == 1 && def.commands.front().name.empty()) {
    const CommandDef& command = def.commands.front();
    if (help_asked) return std::unexpected(command_help(program, command));
    auto values = CommandReader(command, def.wording, rest, 1).read();
    if (!values) return std::unexpected(render(def, {std::move(values.error()), usage_line(program, command)}));
    return Parsed{0, std::move(*values)};
  }

  // Subcommands: the first argument names one, or "help" with the one to show after it.
  if (rest.empty()) return std::unexpected(top_help(program, def));
  const bool help_command = rest[0] == "help";
  const std::string_view named = help_command ? (rest.size() > 1 ? std::string_view(rest[1]) : "") : rest[0];
  const CommandDef* concerned = find_command(def, named);
  // "help" is listed among the subcommands, so its own help text is there to be asked for.
  const bool help_named = help_command && named == "help";
  const auto named_help = [&] {
    return concerned ? command_help(program, *concerned) : help_command_text(program);
  };
  if (help_asked) return std::unexpected(concerned || help_named ? named_help() : top_help(program, def));

  if (help_command) {
    if (rest.size() == 1) return std::unexpected(top_help(program, def));
    if (!concerned && !help_named) {
      return std::unexpected(
          render(def, {fmt::format("unrecognized subcommand '{}'", rest[1]), help_usage_line(program)}));
    }
    if (rest.size() > 2) {
      return std::unexpected(
          render(def, {fmt::format("unexpected argument '{}'", rest[2]), help_usage_line(program)}));
    }
    return std::unexpected(named_help());
  }
  if (!concerned) {
    const std::string what = rest[0].starts_with("-") ? fmt::format("unexpected argument '{}'", rest[0])
                                                      : fmt::format("unrecognized subcommand '{}'", rest[0]);
    return std::unexpected(render(def, {what, top_usage_line(program)}));
  }
  auto values = CommandReader(*concerned, def.wording, rest.subspan(1), 2).read();
  if (!values) return std::unexpected(render(def, {std::move(values.error()), usage_line(program, *concerned)}));
  return Parsed{static_cast<std::size_t>(concerned - def.commands.data()), std::move(*values)};
}

}  // namespace

std::expected<Parsed, std::string> parse(const ProgramDef& program, std::span<const std::string> args) {
  auto parsed = parse_raw(program, args);
  // Only the message is made valid UTF-8. Parsed values pass through unchanged, so a path keeps
  // its raw bytes.
  if (!parsed) return std::unexpected(lossy_utf8(parsed.error()));
  return parsed;
}

std::string program_name(std::span<const std::string> args, std::string_view fallback) {
  if (args.empty()) return std::string(fallback);
  std::string_view first = args.front();
  // Trailing slashes are dropped first, as basename does: "bin/" names "bin", "/" nothing.
  while (first.ends_with('/')) first.remove_suffix(1);
  if (const auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return first.empty() ? std::string(fallback) : std::string(first);
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  // The digit test rejects the empty text, signs and spaces before any conversion.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The 16-bit target sets the upper limit: "70000" fails with a range error, while "0080" gives
  // 80.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace common::command_line
