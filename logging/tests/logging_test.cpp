// Events and spans through an installed subscriber: exact line bytes, styling, escapes,
// and that disabled sites evaluate nothing.
#include "logging/logging.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "line_format.hpp"

namespace {

// Installs a subscriber whose sink keeps the lines in memory, logs events and spans, and compares
// the bytes with the timestamps masked. A test creates its Capture before the first event and
// reads lines() while it is still in scope, since the destructor puts an off filter in its place.
// The installed subscriber is shared by all threads, while open spans belong to one thread. The
// last two tests need no Capture: one formats fixed time points, the other works on environment
// variables.
class Capture {
 public:
  explicit Capture(std::string filter, bool styling = false) {
    // The sink holds this, so a Capture must stay at its address while it is installed; the tests
    // keep it as a plain local.
    logging::reinstall_for_testing({std::move(filter), styling},
                                   [this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The destructor body runs before lines_ is destroyed, so the sink that writes to it is replaced
  // in time.
  ~Capture() { logging::reinstall_for_testing({"off", false}, [](std::string_view) {}); }

  // The lines with their timestamps checked and replaced by "<ts>".
  std::vector<std::string> lines() const {
    // The optional group matches the dim code that opens a styled line, and $1 puts it back; in a
    // plain line the group is empty.
    static const std::regex ts(R"(^(\x1b\[2m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // A line without a timestamp is reported but still returned, so the caller's comparison
      // shows it as well.
      EXPECT_TRUE(std::regex_search(l, ts)) << l;
      out.push_back(std::regex_replace(l, ts, "$1<ts>", std::regex_constants::format_first_only));
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

struct Device {
  std::string cn;
  std::vector<std::string> keys;
};
void debug_form(logging::DebugOut& out, const Device& d) {
  out.record("Device").field("cn", d.cn).field("keys", d.keys).finish();
}

// Gives the plain and the styled test the same four lines. The places of the calls matter: the
// error comes before any span opens, the warning inside two spans, and the last event after the
// inner one has closed.
void log_sample() {
  const Device d{"h1", {"k"}};
  LOG_ERROR("velmora", "Ldap connection error: {}", "refused");
  LOG_SPAN(outer, logging::Level::info, "ostrel", "do_search");
  LOG_DEBUG("ostrel", "Found device {}", "cn=h1,ou=devices");
  {
    // This span ends with the block, so the event after it names do_search alone.
    LOG_SPAN(inner, logging::Level::info, "ostrel", "load",
             [&](logging::Fields& f) { f.field("device", d).field("n", 2); });
    LOG_WARN("ostrel", "inside");
  }
  LOG_INFO("ostrel", "after");
}

// Levels are right-aligned to five characters, which gives WARN and INFO a second space in front.
// Open spans are joined by colons from the outermost inwards, and span fields stand in braces.
TEST(LineFormat, PlainBytes) {
  Capture capture("debug");
  log_sample();
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "<ts> ERROR velmora: Ldap connection error: refused\n",
                "<ts> DEBUG do_search: ostrel: Found device cn=h1,ou=devices\n",
                "<ts>  WARN do_search:load{device=Device { cn: \"h1\", keys: [\"k\"] } n=2}: "
                "ostrel: inside\n",
                "<ts>  INFO do_search: ostrel: after\n",
            }));
}

// The padding of a level lies inside its colour codes, as in the styled " WARN". Styled pieces
// close with their own reset, so field values and messages stay unstyled.
TEST(LineFormat, StyledBytes) {
  Capture capture("debug", true);
  log_sample();
  const std::string dim_colon = "\x1b[2m:\x1b[0m";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "\x1b[2m<ts>\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvelmora\x1b[0m" + dim_colon +
                    " Ldap connection error: refused\n",
                "\x1b[2m<ts>\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[1mdo_search\x1b[0m" + dim_colon +
                    " \x1b[2mostrel\x1b[0m" + dim_colon + " Found device cn=h1,ou=devices\n",
                "\x1b[2m<ts>\x1b[0m \x1b[33m WARN\x1b[0m \x1b[1mdo_search\x1b[0m" + dim_colon +
                    "\x1b[1mload\x1b[0m\x1b[1m{\x1b[0m\x1b[3mdevice\x1b[0m\x1b[2m=\x1b[0m"
                    "Device { cn: \"h1\", keys: [\"k\"] } \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2"
                    "\x1b[1m}\x1b[0m" +
                    dim_colon + " \x1b[2mostrel\x1b[0m" + dim_colon + " inside\n",
                "\x1b[2m<ts>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[1mdo_search\x1b[0m" + dim_colon +
                    " \x1b[2mostrel\x1b[0m" + dim_colon + " after\n",
            }));
}

// Fields of an event follow its message, separated by spaces and without the braces that span
// fields get.
TEST(LineFormat, LevelNamesAndFields) {
  Capture capture("trace");
  LOG_TRACE("t", "a");
  static const logging::Site site{logging::Level::info, "t"};
  logging::Fields fields;
  fields.field("path", std::string("/x")).field("ok", true);
  logging::emit(site, "b", fields);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"<ts> TRACE t: a\n",
                                                       "<ts>  INFO t: b path=\"/x\" ok=true\n"}));
}

TEST(LineFormat, MessageEscapes) {
  Capture capture("info");
  LOG_INFO("t", "{}", "bel\a bs\b ff\f esc\x1b del\x7f c1\xc2\x80\xc2\x9f nbsp\xc2\xa0 "
                      "cr\r tab\t vt\v lf\nnext");
  // Only the message is escaped: field values are written as they are.
  LOG_SPAN(s, logging::Level::info, "t", "s",
           [](logging::Fields& f) { f.field("v", std::string("\x1b")); });
  LOG_INFO("t", "x");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "<ts>  INFO t: bel\\x07 bs\\x08 ff\\x0c esc\\x1b del\\x7f c1\\u{80}\\u{9f} "
                "nbsp\xc2\xa0 cr\r tab\t vt\v lf\nnext\n",
                "<ts>  INFO s{v=\"\\u{1b}\"}: t: x\n",
            }));
}

// The directive names velmora and sets no default, so dirlink is off even at error, and trace lies
// beyond debug for velmora. Only the first call may run count(), which leaves evaluated at 1. The
// disabled span must neither run its field callback nor put its name on the line logged inside it.
TEST(Filtering, TargetsAndDisabledSites) {
  Capture capture("velmora=debug");
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  bool fields_written = false;
  LOG_DEBUG("velmora", "shown {}", count());
  LOG_ERROR("dirlink", "hidden {}", count());
  {
    LOG_SPAN(hidden, logging::Level::info, "dirlink", "connect",
             [&](logging::Fields& f) { fields_written = true, f.field("x", 1); });
    LOG_TRACE("velmora", "hidden {}", count());
    LOG_INFO("velmora", "no span shown");
  }
  EXPECT_EQ(evaluated, 1);
  EXPECT_FALSE(fields_written);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"<ts> DEBUG velmora: shown 1\n",
                                                       "<ts>  INFO velmora: no span shown\n"}));
}

// The lambda makes one logging site that is reached under two filters. A verdict kept from the
// first call has to lapse on reinstall, or the second event would be lost.
TEST(Filtering, CachedVerdictFollowsReinstall) {
  auto site_event = [] { LOG_DEBUG("velmora", "d"); };
  {
    Capture capture("error");
    site_event();
    EXPECT_TRUE(capture.lines().empty());
  }
  Capture capture("debug");
  site_event();
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The directive ldapv3 matches ldapv3::conn by prefix and lets debug through but not trace, while
// tls falls under the default warn. Forwarded records still carry the spans open on the calling
// thread.
TEST(Filtering, ForwardedRecords) {
  Capture capture("warn,ldapv3=debug");
  LOG_SPAN(s, logging::Level::error, "velmora", "generate");
  logging::emit_forwarded(logging::Level::debug, "ldapv3::conn", "frame sent");
  logging::emit_forwarded(logging::Level::trace, "ldapv3::conn", "bytes");
  logging::emit_forwarded(logging::Level::info, "tls", "hidden");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"<ts> DEBUG generate: ldapv3::conn: frame sent\n"}));
}

TEST(Filtering, SpansAreThreadLocal) {
  Capture capture("info");
  LOG_SPAN(s, logging::Level::info, "velmora", "generate");
  // The new thread has no open span, so its line lacks the generate prefix. Joining first also
  // keeps lines() from reading the vector while the sink writes to it.
  std::thread([] { LOG_WARN("dirlink", "LDAP connection error: {}", "eof"); }).join();
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"<ts>  WARN dirlink: LDAP connection error: eof\n"}));
}

// The fraction is zero-padded to six digits, so 7us gives .000007.
TEST(Timestamp, Format) {
  using namespace std::chrono;
  const sys_days day = 2026y / December / 21d;
  EXPECT_EQ(logging::detail::format_timestamp(day + 20h + 29min + 54s + 123456us),
            "2026-12-21T20:29:54.123456Z");
  EXPECT_EQ(logging::detail::format_timestamp(sys_days(2001y / February / 3d) + 4h + 5min + 6s + 7us),
            "2001-02-03T04:05:06.000007Z");
}

TEST(Environment, NoColorAndFilter) {
  struct Case {
    const char* no_color;
    bool styling;
  };
  // Only a non-empty value in valid UTF-8 turns styling off; the byte FF is not valid and acts
  // like an unset variable.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    // A null no_color stands for the unset variable and needs a printable text here.
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(logging::config_from_environment().styling, c.styling);
  }
  setenv("LDAPSSH_LOG", "info,dirlink=debug", 1);
  EXPECT_EQ(logging::config_from_environment().filter, "info,dirlink=debug");
  // A value that is not valid UTF-8 is dropped whole, even though its first four bytes alone would
  // name a level.
  setenv("LDAPSSH_LOG", "info\xff", 1);
  EXPECT_EQ(logging::config_from_environment().filter, "");
  // Later tests in the same process would otherwise see these values.
  unsetenv("LDAPSSH_LOG");
  unsetenv("NO_COLOR");
}

}  // namespace
