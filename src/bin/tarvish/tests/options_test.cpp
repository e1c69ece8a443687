// The command line: accepted forms, usage errors with their messages, the help text.
#include "options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvish {
namespace {

using Args = std::vector<std::string>;

// Runs parse_options on whole argument lists and compares either the resulting Options or the full
// message. Accepted forms come first, then usage errors, then help requests, which also arrive as
// errors. The last tests cover the program name inside messages and the debug form. This usage
// line is shared by the error cases, which start the program as "tarvish"; a new required option
// would change it.
constexpr const char* usage = "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>";

// Compares the complete Options value, so a case also proves that options not given keep their
// defaults: an absent text stays nullopt, which differs from the empty text of "--uid=".
TEST(Options, AcceptedForms) {
  struct Case {
    Args args;
    Options expected;
  };
  // openssh_version is kept as plain text here, so "not a version" and the empty text are
  // accepted. Whether the text is a version is decided later by the writer.
  const std::vector<Case> cases = {
      {{"tarvish", "--openssh-version", "9.2p1"}, {.openssh_version = "9.2p1"}},
      {{"tarvish", "--openssh-version=not a version"}, {.openssh_version = "not a version"}},
      {{"tarvish", "--uid", "alice", "--openssh-version", "9.2p1", "--host-only", "web", "--physical-host-only",
        "hv1", "--project-only", "shop", "--include-empty"},
       {.uid = "alice",
        .openssh_version = "9.2p1",
        .host_only = "web",
        .physical_host_only = "hv1",
        .project_only = "shop",
        .include_empty = true}},
      // An empty value is a value, also after "=".
      {{"tarvish", "--openssh-version", "7.0p1", "--uid", ""}, {.uid = "", .openssh_version = "7.0p1"}},
      {{"tarvish", "--uid=", "--openssh-version", "7.0p1"}, {.uid = "", .openssh_version = "7.0p1"}},
      // Values are taken as typed: blanks, "=", a leading dash, non-ASCII.
      {{"tarvish", "--openssh-version", "8.5p1", "--host-only", " a=b ", "--project-only", "-p", "--uid", "jürgen"},
       {.uid = "jürgen", .openssh_version = "8.5p1", .host_only = " a=b ", .project_only = "-p"}},
      // A missing first argument names nothing and changes nothing.
      {{"", "--openssh-version", "9.2p1"}, {.openssh_version = "9.2p1"}},
      // As administrators write them: values with blanks and "=", the "=" form, an empty version.
      {{"tarvish", "--uid", "Jane Doe", "--openssh-version=9.2p1", "--project-only=cn=shop,ou=projects"},
       {.uid = "Jane Doe", .openssh_version = "9.2p1", .project_only = "cn=shop,ou=projects"}},
      {{"tarvish", "--openssh-version=", "--host-only=web=1"}, {.openssh_version = "", .host_only = "web=1"}},
      // Only the command's own option names are kept from being values; after "=" anything is.
      {{"tarvish", "--openssh-version", "9.2p1", "--uid", "--bogus", "--host-only=--include-empty", "--"},
       {.uid = "--bogus", .openssh_version = "9.2p1", .host_only = "--include-empty"}},
  };
  for (const auto& c : cases) {
    // Names the failing case by its arguments, as the cases carry no name of their own.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_options(c.args);
    // Stops before the dereference below and shows the parser's message when a form is refused
    // unexpectedly.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
  }
}

// The message has three parts separated by empty lines: complaint, usage line, hint. The cases
// below store just the complaint, and the other two parts are added at the comparison.
TEST(Options, UsageErrorsNameTheComplaintThenUsageAndHint) {
  // With nothing but the program name, the missing required option is the complaint. The uid and
  // the restrictions are optional and aren't mentioned.
  EXPECT_EQ(parse_options({"tarvish"}).error().message,
            std::string("error: --openssh-version is required\n\n") + usage +
                "\n\nTry '--help' for more information.");

  struct Case {
    Args args;
    std::string complaint;  // the first line
  };
  // Argument positions count from the program name as 0: in the first case with a broken byte,
  // "--uid" is argument 3 and its value "a\xff" is argument 4. Repeats are counted over the whole
  // line, so three uses of --uid report 3, not 2. An unexpected argument with a broken byte is
  // still quoted, with U+FFFD (bytes ef bf bd) in place of that byte.
  const std::vector<Case> cases = {
      {{"tarvish", "--openssh-version", "9.2p1", "--bogus"}, "error: The following argument was not expected: --bogus"},
      {{"tarvish", "--openssh-version", "9.2p1", "--include-empty", "yes"},
       "error: The following argument was not expected: yes"},
      {{"tarvish", "--openssh-version", "9.2p1", "--include-empty=true"},
       "error: --include-empty: a flag takes no value, but 'true' was given"},
      {{"tarvish", "--openssh-version", "9.2p1", "--uid", "a", "--uid", "b"},
       "error: --uid: At Most 1 required but received 2"},
      {{"tarvish", "--openssh-version", "9.2p1", "--openssh-version", "9.2p1"},
       "error: --openssh-version: At Most 1 required but received 2"},
      {{"tarvish", "--openssh-version", "9.2p1", "--include-empty", "--include-empty"},
       "error: --include-empty: At Most 1 required but received 2"},
      {{"tarvish", "--openssh-version", "9.2p1", "--uid"}, "error: --uid: 1 required TEXT missing"},
      {{"tarvish", "--openssh-version", "9.2p1", "-u"}, "error: The following argument was not expected: -u"},
      {{"tarvish", "--openssh-version", "9.2p1", "--uid", "a\xff"}, "error: argument 4 is not valid UTF-8"},
      {{"tarvish", "--openssh-version", "\xc0\xaf"}, "error: argument 2 is not valid UTF-8"},
      // Arguments in order: an option name is never a value, the first problem is the
      // complaint, unexpected arguments are listed as given, required options come last.
      {{"tarvish", "--openssh-version", "9.2p1", "--uid", "--include-empty"}, "error: --uid: 1 required TEXT missing"},
      {{"tarvish", "--uid", "--openssh-version=9.2p1"}, "error: --uid: 1 required TEXT missing"},
      {{"tarvish", "--openssh-version", "9.2p1", "--ui", "x"},
       "error: The following arguments were not expected: --ui x"},
      {{"tarvish", "--bogus", "x"}, "error: The following arguments were not expected: --bogus x"},
      {{"tarvish", "--openssh-version", "9.2p1", "--", "--uid", "x"},
       "error: The following arguments were not expected: --uid x"},
      {{"tarvish", "--bogus", "--uid", "\xff"}, "error: The following argument was not expected: --bogus"},
      {{"tarvish", "--uid", "\xff", "--bogus"}, "error: argument 2 is not valid UTF-8"},
      {{"tarvish", "--openssh-version", "9.2p1", "--x\xff"},
       "error: The following argument was not expected: --x\xef\xbf\xbd"},
      {{"tarvish", "--openssh-version", "9.2p1", "--uid", "a", "--uid=b", "--uid", "c"},
       "error: --uid: At Most 1 required but received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_options(c.args);
    // Reading error() requires that no value is present, so an accepted line must end the test
    // here.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message,
              c.complaint + "\n\n" + usage + "\n\nTry '--help' for more information.");
  }
}

// The header line of the help is the description from the option table's group, and the options
// follow in table order with the help option last.
TEST(Options, HelpRequestIsAnErrorCarryingTheHelpText) {
  // Descriptions start two blanks after the longest entry, --physical-host-only
  // <PHYSICAL_HOST_ONLY>, so a longer option would shift the whole column. The doubled braces of
  // {{uid}} must come out as they are in the table: help text that went through a formatter would
  // lose one of each pair.
  const std::string expected =
      "the CLI options\n"
      "\n"
      "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>\n"
      "\n"
      "Options:\n"
      "      --uid <UID>                                Replace any {{uid}} in the LDAP results with this, if not "
      "given delete all lines containing {{uid}} from the final output\n"
      "      --openssh-version <OPENSSH_VERSION>        Skip lines not supported by OpenSSH version and adjust "
      "renamed options by version\n"
      "      --host-only <HOST_ONLY>                    Only include entry for this host\n"
      "      --physical-host-only <PHYSICAL_HOST_ONLY>  Only include entries for containers and VMs with this "
      "physical host\n"
      "      --project-only <PROJECT_ONLY>              Only include entries for hosts related to this project\n"
      "      --include-empty                            Include host entries that have no statements\n"
      "  -h, --help                                     Print help";
  // Help wins over whatever else is wrong with the line: a missing required option, unexpected
  // arguments before or after it, a flag with a value, a broken byte. It also wins where a value
  // is due, so "--uid -h" asks for help and doesn't set the uid to "-h".
  for (const Args& args : {Args{"tarvish", "--help"}, Args{"tarvish", "-h"},
                           Args{"tarvish", "--openssh-version", "9.2p1", "-h", "--bogus"},
                           Args{"tarvish", "--openssh-version", "--help"}, Args{"tarvish", "--uid", "-h"},
                           Args{"tarvish", "--include-empty=x", "--bogus", "--help"},
                           Args{"tarvish", "--uid", "\xff", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto parsed = parse_options(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, expected);
  }
}

TEST(Options, MessagesNameTheProgramAsStarted) {
  struct Case {
    Args args;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"/usr/local/bin/ssh-config-gen"}, "ssh-config-gen"},
      {{"./tarvish"}, "tarvish"},
      {{}, "tarvish"},
      {{""}, "tarvish"},
      // Trailing slashes are no component: the name is the last one that is not empty.
      {{"bin/"}, "bin"},
      {{"/opt/ssh-config//"}, "ssh-config"},
      {{"a//b//"}, "b"},
      {{"/"}, "tarvish"},
      {{"//"}, "tarvish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(program_name(c.args), c.name);
    Args help = c.args.empty() ? Args{""} : c.args;
    help.push_back("--help");
    EXPECT_NE(parse_options(help).error().message.find("\nUsage: " + c.name + " [OPTIONS] --openssh-version"),
              std::string::npos);
  }
}

TEST(Options, DebugFormListsEveryFieldInOrder) {
  // The quote inside uid shows that texts are escaped. The two restrictions left out show None
  // beside Some.
  Options o{.uid = "a\"b", .openssh_version = "9.2p1", .project_only = "shop"};
  // The pretty form puts the content of Some on its own indented line and ends each item with a
  // comma. openssh_version isn't optional and therefore prints without Some.
  EXPECT_EQ(logging::debug_pretty(o),
            "Options {\n"
            "    uid: Some(\n"
            "        \"a\\\"b\",\n"
            "    ),\n"
            "    openssh_version: \"9.2p1\",\n"
            "    host_only: None,\n"
            "    physical_host_only: None,\n"
            "    project_only: Some(\n"
            "        \"shop\",\n"
            "    ),\n"
            "    include_empty: false,\n"
            "}");
}

}  // namespace
}  // namespace tarvish
