// The command-line parser of velmora and tarvish. Each program describes its commands as
// tables of options; the parser reads the process arguments in order against them and
// either returns the values or the complete message for the user: a help text, or a
// complaint followed by the usage line and a hint to use --help.
//
// The rules, for every command:
// - A value-taking option takes the text after "=" in the same argument (the empty text
//   included) or else the next argument, unless that argument is one of the command's own
//   options (alone or with "="), "-h", "--help" or "--": the option then has no value.
// - "-h" or "--help" as an argument of its own anywhere asks for the help text of the
//   command concerned, whatever else is wrong.
// - Otherwise the first problem in argument order is the complaint. Arguments that are
//   neither options nor values (and every argument after "--") are listed together, in
//   the order given. Required options and relations are checked after all arguments.
// - A message never holds invalid UTF-8: such bytes are shown as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace common::command_line {

// What an option's value must be.
enum class ValueKind {
  none,  // a flag: no value
  text,  // valid UTF-8, any content, the empty text included
  path,  // any bytes, but not empty
  port,  // a decimal number from 0 to 65535
};

// A relation to another option of the same command, checked once all arguments are read.
struct Relation {
  enum class Kind { none, conflicts_with, requires_option };
  Kind kind = Kind::none;
  std::string_view other;  // the other option's name, with "--"
};

constexpr Relation conflicts_with(std::string_view other) { return {Relation::Kind::conflicts_with, other}; }
constexpr Relation requires_option(std::string_view other) { return {Relation::Kind::requires_option, other}; }

struct OptionDef {
  std::string_view name;        // "--fqdn"
  std::string_view value_name;  // "FQDN"; empty for a flag
  std::string_view help;
  ValueKind value = ValueKind::none;
  bool required = false;
  bool repeatable = false;
  Relation relation{};
};

struct CommandDef {
  std::string_view name;  // the subcommand's name; empty for the command of a program without subcommands
  std::string_view about;
  std::vector<OptionDef> options;
};

// How a program words the complaints whose texts its users already know. Each is a format
// text whose arguments are, by position: {0} the option's name, {1} the second item named.
struct Wording {
  std::string_view lead;                // put in front of every complaint
  std::string_view missing_value;       // {1}: the option's value name
  std::string_view flag_with_value;     // {1}: the value given
  std::string_view value_not_utf8;      // {1}: the argument's position, the program's name being 0
};

struct ProgramDef {
  std::string_view name;   // the command's name, used when the first argument names no program
  std::string_view about;  // of the top level; a program without subcommands uses its command's
  Wording wording;
  // Either one command without a name, or the subcommands, in the order the help lists them.
  std::vector<CommandDef> commands;
};

// The values found for one command: per option of its table, one entry per occurrence in
// argument order (the empty text for a flag).
struct Parsed {
  std::size_t command = 0;  // index into ProgramDef::commands
  std::vector<std::vector<std::string>> values;
};

// Parses the process arguments, the program's name first (the list may be empty). The
// error is the message for the user, help text or complaint; it ends without a line feed.
[[nodiscard]] std::expected<Parsed, std::string> parse(const ProgramDef& program, std::span<const std::string> args);

// The name messages use for the program: the last non-empty path component of the first
// argument, or `fallback` when there is none (no argument, "", "/").
[[nodiscard]] std::string program_name(std::span<const std::string> args, std::string_view fallback);

// A decimal number from 0 to 65535; digits only, leading zeros allowed.
[[nodiscard]] std::optional<std::uint16_t> port_number(std::string_view text);

// Options tied to the fields of a record `R`: the field's type decides the option's kind.
//   bool                          a flag
//   std::string                   required text
//   std::optional<std::string>    optional text, at most once
//   std::vector<std::string>      text, any number of times
//   std::optional<std::uint16_t>  optional port number
//   std::filesystem::path         required path
template <class R>
using Field = std::variant<bool R::*, std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*,
                           std::optional<std::uint16_t> R::*, std::filesystem::path R::*>;

template <class R>
struct Option {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  Field<R> field;
  Relation relation{};
};

template <class R>
CommandDef describe(std::string_view name, std::string_view about, std::span<const Option<R>> options) {
  CommandDef command{name, about, {}};
  for (const auto& o : options) {
    OptionDef def{o.name, o.value_name, o.help, ValueKind::text, false, false, o.relation};
    std::visit(
        [&](auto field) {
          using F = std::remove_cvref_t<decltype(std::declval<R&>().*field)>;
          if constexpr (std::is_same_v<F, bool>) def.value = ValueKind::none;
          if constexpr (std::is_same_v<F, std::optional<std::uint16_t>>) def.value = ValueKind::port;
          if constexpr (std::is_same_v<F, std::filesystem::path>) def.value = ValueKind::path;
          def.required = std::is_same_v<F, std::string> || std::is_same_v<F, std::filesystem::path>;
          def.repeatable = std::is_same_v<F, std::vector<std::string>>;
        },
        o.field);
    command.options.push_back(def);
  }
  return command;
}

// The record from the values that `parse` found for the command described by `options`.
template <class R>
R read(std::span<const Option<R>> options, const std::vector<std::vector<std::string>>& values) {
  R record{};
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& given = values[i];
    std::visit(
        [&](auto field) {
          auto& target = record.*field;
          using F = std::remove_cvref_t<decltype(target)>;
          if constexpr (std::is_same_v<F, bool>) {
            target = !given.empty();
          } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
            target = given;
          } else if constexpr (std::is_same_v<F, std::optional<std::uint16_t>>) {
            if (!given.empty()) target = port_number(given.front());
          } else {
            if (!given.empty()) target = F(given.front());
          }
        },
        options[i].field);
  }
  return record;
}

}  // namespace common::command_line
