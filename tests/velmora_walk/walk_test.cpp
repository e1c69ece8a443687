// End-to-end runs of `velmora generate` over a directory made for the key-owner walk:
// the order in which owners are found, their trails in error texts, cycles, deep chains
// and the members of organizations named with --org.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"
#include "testsupport/text.hpp"

namespace {

using testsupport::RunResult;
using testsupport::TestServer;
using Lines = std::vector<std::string>;

// Suffix of every DN the helpers below build. The deep-chain test also creates this entry itself,
// because it starts a server that holds nothing but its own LDIF.
constexpr std::string_view base = "dc=example,dc=org";

// The four DN builders insert their argument unescaped, so a name must hold no character that is
// special in a DN, such as a comma. person("alice") gives "uid=alice,ou=people,dc=example,dc=org".
// The result is compared as text with the program's output, so case and spacing matter.
std::string person(std::string_view uid) { return fmt::format("uid={},ou=people,{}", uid, base); }
std::string device(std::string_view cn) { return fmt::format("cn={},ou=devices,{}", cn, base); }
std::string project(std::string_view cn) { return fmt::format("cn={},ou=projects,{}", cn, base); }
std::string organization(std::string_view o) { return fmt::format("o={},ou=organizations,{}", o, base); }

using testsupport::is_record;
using testsupport::split_lines;

// The whole output with each record's timestamp replaced by "TS".
std::string mask_timestamps(std::string_view out) { return testsupport::mask_timestamps(out, "TS"); }

// The messages of velmora's DEBUG records that tell how the walk went.
Lines walk_messages(std::string_view out) {
  // Messages stay in output order and repeats are kept, so a comparison with the result checks the
  // sequence of the walk and not just the set of entries it met.
  Lines messages;
  for (const auto& line : split_lines(out)) {
    // The timestamp takes 27 characters and a blank, which puts the level at column 28 and its end
    // at 33. is_record has to be asked first: compare throws std::out_of_range when a line is
    // shorter than 28 characters.
    if (!is_record(line) || line.compare(28, 5, "DEBUG") != 0) continue;
    // Between the level and the target stand the spans, whose length varies, so the target is
    // searched for rather than expected at a column. The search text is 10 characters long, hence
    // the offset used for the message below.
    auto at = line.find(" velmora: ", 33);
    if (at == std::string::npos) continue;
    auto message = line.substr(at + 10);
    // This test must come before the next one, since "Found SSH key " also begins with "Found "
    // and would otherwise mix key messages into the walk.
    if (message.starts_with("Found SSH key ")) continue;
    if (message.starts_with("Found ") || message.starts_with("Not expanding ")) messages.push_back(message);
  }
  return messages;
}

Lines key_lines(std::string_view out) {
  Lines keys;
  for (const auto& line : split_lines(out)) {
    // Only lines that begin with the key type itself count. A type with another prefix, such as
    // ecdsa-sha2-nistp256, would not be collected, so the keys of the test directory have to be of
    // an "ssh-" type.
    if (line.starts_with("ssh-")) keys.push_back(line);
  }
  return keys;
}

// Fixture whose tests share one directory server, started before the first of them and stopped
// after the last. A test that needs other entries starts its own server and hands it to generate,
// leaving the shared data as the other tests expect it.
class VelmoraWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>(TestServer::start({.ldif_files = {WALK_FIXTURE}}));
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Runs the program against the given server, or against the shared one when server is null.
  // Without log_filter, LDAPSSH_LOG is not added to the environment, which is how the error tests
  // see the output at the default log level.
  static RunResult velmora(std::vector<std::string> args, std::optional<std::string> log_filter = std::nullopt,
                           const TestServer* server = nullptr) {
    if (!server) server = server_.get();
    // NO_COLOR keeps colour codes out of the records; they would shift the fixed columns that
    // walk_messages relies on. Both LDAP configurations come from the same server object, so the
    // URI and the rest of the settings always belong together.
    testsupport::RunOptions options{
        .program = VELMORA_PROGRAM,
        .args = std::move(args),
        .env = {{"NO_COLOR", "1"}},
        .ldaprc = server->ldaprc(),
        .ldap_conf = fmt::format("URI {}\n", server->ldaps_url()),
    };
    if (log_filter) options.env.emplace_back("LDAPSSH_LOG", *log_filter);
    return testsupport::run_program(options);
  }

  // The host standard keys option is what makes the program walk from the device of the host. The
  // organization tests leave it out and therefore call velmora directly.
  static RunResult generate(std::string_view fqdn, std::optional<std::string> log_filter = std::nullopt,
                            const TestServer* server = nullptr) {
    return velmora({"generate", "--fqdn", std::string(fqdn), "--uid", "nobody", "--openssh-version", "9.2p1",
                    "--include-host-standard-keys"},
                   std::move(log_filter), server);
  }

  // The authorized_keys line of the key NAME stored at "cn=NAME,ou=sshkeys,{owner}".
  static std::string key_line(std::string_view name, std::string_view owner) {
    // A public key file reads "type content comment". The text up to the second blank is kept and
    // the comment gives way to the DN of the key entry: "ssh-ed25519 AAAA me@host" becomes
    // "ssh-ed25519 AAAA cn=alice,ou=sshkeys,uid=alice,...". With no comment in the file the second
    // find yields npos, and substr then takes the whole line.
    auto pub = testsupport::read_file(server_->ssh_key(name).string() + ".pub");
    auto fields = split_lines(pub).at(0);
    auto type_end = fields.find(' ');
    auto content_end = fields.find(' ', type_end + 1);
    return fmt::format("{} cn={},ou=sshkeys,{}", fields.substr(0, content_end), name, owner);
  }

  static std::unique_ptr<TestServer> server_;
};

std::unique_ptr<TestServer> VelmoraWalk::server_;

TEST_F(VelmoraWalk, DeviceOwnersProjectsAndAdministratorsInDepthFirstOrder) {
  const auto d = device("main.example.org");
  const auto alice = person("alice"), bob = person("bob"), carol = person("carol"), dave = person("dave"),
             erin = person("erin");
  // The root account lies below the device itself and not below ou=people. Its key is stored under
  // the name main-root, which is why key_line takes the key name and the owner separately.
  const auto acme = organization("Acme"), partner = organization("Partner"), hv = device("hv.example.org"),
             shop = project("shop"), root = "uid=root,ou=accounts," + d;
  auto r = generate("main.example.org", "velmora=debug");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A reference is logged by its relation, then by its kind, and an organization or device once
  // more when its own references are read. The closing "key owner" block lists owners in the order
  // they were first met: bob comes before hv because he was already found as administrator of
  // Acme.
  const Lines expected{
      "Found device " + d,
      "Found device owner " + alice,
      "Found person " + alice,
      "Found device owner " + acme,
      "Found organization " + acme,
      "Found organization " + acme,
      "Found organization owner " + alice,
      "Found person " + alice,
      "Found organization system administrator " + bob,
      "Found person " + bob,
      "Found device owner " + hv,
      "Found device " + hv,
      "Found device " + hv,
      "Found device owner " + bob,
      "Found person " + bob,
      // A related project goes straight to the project walker: one "Found project".
      "Found device related project " + shop,
      "Found project " + shop,
      "Found project leader " + carol,
      "Found person " + carol,
      "Found project member " + alice,
      "Found person " + alice,
      "Found project member " + dave,
      "Found person " + dave,
      "Found project client " + partner,
      "Found organization " + partner,
      "Found organization " + partner,
      "Found organization owner " + carol,
      "Found person " + carol,
      "Found device system administrator " + erin,
      "Found person " + erin,
      // Reached a second time: listed once, walked again.
      "Found device system administrator " + partner,
      "Found organization " + partner,
      "Found organization " + partner,
      "Found organization owner " + carol,
      "Found person " + carol,
      "Found device system administrator " + root,
      "Found device account " + root,
      "Found device key owner " + alice,
      "Found device key owner " + acme,
      "Found device key owner " + bob,
      "Found device key owner " + hv,
      "Found device key owner " + shop,
      "Found device key owner " + carol,
      "Found device key owner " + dave,
      "Found device key owner " + partner,
      "Found device key owner " + erin,
      "Found device key owner " + root,
  };
  EXPECT_EQ(walk_messages(r.out), expected);
  // Key lines follow the order of the owner list. Acme, hv, shop and Partner are owners too but
  // contribute no line, so ten owners give six keys.
  EXPECT_EQ(key_lines(r.out), (Lines{key_line("alice", alice), key_line("bob", bob), key_line("carol", carol),
                                     key_line("dave", dave), key_line("erin", erin), key_line("main-root", root)}));

  // The spans around the first classification, with the owners list as it stood; the
  // options in the generate span are not this test's business.
  const auto phrase = fmt::format("an owner of device '{}'", d);
  // The text starts with the brace that closes the generate span. The owners list already holds
  // alice when find_key_owners is entered, which pins down that an owner is recorded before it is
  // classified.
  const auto spans = fmt::format(
      "}}:find_device_key_owners{{device_dn=\"{}\" trail=[] owners=[]}}:"
      "find_key_owners{{dn=\"{}\" trail=[\"{}\"] owners=[KeyOwner {{ dn: \"{}\", trail: [\"{}\"] }}]}}: "
      "velmora: Found person {}",
      d, alice, phrase, alice, phrase, alice);
  const auto lines = split_lines(mask_timestamps(r.out));
  // The same message returns later, when alice is met through Acme and shop, with more owners
  // listed by then. Only the first match has the one-entry list expected above.
  auto first = std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with("velmora: Found person " + alice); });
  ASSERT_NE(first, lines.end()) << r.out;
  EXPECT_TRUE(first->starts_with("TS DEBUG generate{o=")) << *first;
  EXPECT_TRUE(first->ends_with(spans)) << *first;
}

TEST_F(VelmoraWalk, DeviceWithoutReferencesHasNoOwners) {
  auto r = generate("bare.example.org", "velmora=debug");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The host's own device is where the walk starts and nothing refers to it, so it gets one
  // message and no "key owner" line. In the cycle test the device is referenced, and there it is
  // listed.
  EXPECT_EQ(walk_messages(r.out), Lines{"Found device " + device("bare.example.org")});
  EXPECT_EQ(key_lines(r.out), Lines{});
}

// Two loops are closed here: Loop owns itself through loopproj, and loopproj has the starting
// device as client. Each is cut with a message and not an error, and the walk goes on with what
// remains, so bob is still found.
TEST_F(VelmoraWalk, CycleEndsAndListsEachOwnerOnce) {
  const auto c = device("cycle.example.org");
  const auto loop = organization("Loop"), loopproj = project("loopproj"), alice = person("alice"),
             bob = person("bob");
  auto r = generate("cycle.example.org", "velmora=debug");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Lines expected{
      "Found device " + c,
      "Found device owner " + loop,
      "Found organization " + loop,
      "Found organization " + loop,
      "Found organization owner " + loopproj,
      "Found project " + loopproj,
      "Found project " + loopproj,
      "Found project leader " + alice,
      "Found person " + alice,
      "Found project member " + loop,
      // Classified before the walk sees it is already being expanded.
      "Found organization " + loop,
      "Not expanding " + loop + " again: it is already being expanded on this path",
      "Found project client " + c,
      "Found device " + c,
      "Not expanding " + c + " again: it is already being expanded on this path",
      "Found device system administrator " + bob,
      "Found person " + bob,
      "Found device key owner " + loop,
      "Found device key owner " + loopproj,
      "Found device key owner " + alice,
      // Referenced, so a key owner like any other.
      "Found device key owner " + c,
      "Found device key owner " + bob,
  };
  EXPECT_EQ(walk_messages(r.out), expected);
  EXPECT_EQ(key_lines(r.out), (Lines{key_line("alice", alice), key_line("bob", bob)}));
}

// Builds the error without a trail; callers append trail lines, each starting with a newline and
// two blanks. The attributes appear unquoted in the ldapsearch command, so that they are separate
// arguments there.
std::string missing_search(std::string_view dn, std::string_view parent, std::string_view attrs) {
  return fmt::format(
      "Ldap operation error: LDAP search (base: '{0}', scope: base, filter: '(objectClass=*)', attributes: {2}) "
      "failed: entry '{0}' does not exist (noSuchObject, its parent '{1}' does exist)\n"
      "  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b '{0}' -s base '(objectClass=*)' {2}",
      dn, parent, attrs);
}

TEST_F(VelmoraWalk, ErrorsCarryTheTrailOfTheDeepestEntry) {
  const auto devices = fmt::format("ou=devices,{}", base);
  // The attributes are named in the order in which the walk follows them: owners, then related
  // projects, then system administrators.
  const auto device_attrs = "owner relatedToProject systemAdministrator";
  const auto unknown = [](std::string_view dn) {
    return fmt::format(
        "Do not know how to find key owners for DN '{}', expected a DN below ou=people, ou=projects, "
        "ou=organizations or ou=devices",
        dn);
  };
  struct Case {
    std::string fqdn;
    std::string error;
  };
  // A trail reads from the failing entry outwards to the host's device. The othercase entry shows
  // that the container name is compared with case: "ou=People" is refused although bob exists
  // below "ou=people". The spaced entry shows that a blank after a comma does not keep a DN from
  // being taken as a device.
  const std::vector<Case> cases{
      // The host's own device: no trail.
      {"missing.example.org", missing_search(device("missing.example.org"), devices, device_attrs)},
      {"twostep.example.org",
       missing_search(device("nodev.example.org"), devices, device_attrs) +
           fmt::format("\n  '{}' is an owner of device '{}'", device("nodev.example.org"),
                       device("twostep.example.org"))},
      {"threestep.example.org",
       missing_search(organization("Ghost"), fmt::format("ou=organizations,{}", base),
                      "owner systemAdministrator") +
           fmt::format("\n  '{}' is a member of project '{}', which is a project related to device '{}'",
                       organization("Ghost"), project("proj3"), device("threestep.example.org"))},
      // Phrases name the DN as it was referenced, blank included, not the entry DN.
      {"spaced.example.org",
       unknown("uid=x,ou=People,dc=example,dc=org") +
           fmt::format("\n  'uid=x,ou=People,dc=example,dc=org' is an owner of device "
                       "'cn=broken.example.org, ou=devices,dc=example,dc=org', which is a system administrator of "
                       "device '{}'",
                       device("spaced.example.org"))},
      {"othercase.example.org",
       unknown("uid=bob,ou=People,dc=example,dc=org") +
           fmt::format("\n  'uid=bob,ou=People,dc=example,dc=org' is an owner of device '{}'",
                       device("othercase.example.org"))},
      // A related project is walked unclassified; its member, itself, is classified and is no known DN.
      {"weird.example.org",
       unknown("cn=w,ou=weird,dc=example,dc=org") +
           fmt::format("\n  'cn=w,ou=weird,dc=example,dc=org' is a member of project 'cn=w,ou=weird,dc=example,dc=org', "
                       "which is a project related to device '{}'",
                       device("weird.example.org"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    auto r = generate(c.fqdn);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so a failed walk must print exactly one record and no keys,
    // not even those of owners found before the error.
    EXPECT_EQ(mask_timestamps(r.out), "TS ERROR velmora: " + c.error + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VelmoraWalk, OwnerWithoutSshKeysFoundThroughAProject) {
  auto r = generate("nokeys.example.org");
  EXPECT_EQ(r.status, 1);
  const auto masked = mask_timestamps(r.out);
  // Only the start and the end are compared; the LDAP details in between are left open. The end
  // check ties the message to the same trail wording as in the test above.
  EXPECT_TRUE(masked.starts_with(fmt::format(
      "TS ERROR velmora: key owner '{}' exists but has no ou=sshkeys entry below it: LDAP search (base: "
      "'ou=sshkeys,{}', ",
      person("frank"), person("frank"))))
      << masked;
  EXPECT_TRUE(masked.ends_with(fmt::format(
      "\n  '{}' is a leader of project '{}', which is a project related to device '{}'\n", person("frank"),
      project("nokeys"), device("nokeys.example.org"))))
      << masked;
}

TEST_F(VelmoraWalk, OrganizationMembersByName) {
  struct Case {
    std::string name;
    Lines keys;
  };
  const std::vector<Case> cases{
      // The server's matching rule for o ignores case and repeated blanks; a person one
      // level deeper is not a member.
      {"ACME CORP", {key_line("alice", person("alice")), key_line("bob", person("bob"))}},
      // "*" and parentheses are plain characters, not a wildcard or filter syntax.
      {"Star*Org", {key_line("carol", person("carol"))}},
      {"Star*", {}},
      {"paren (ltd)", {key_line("dave", person("dave"))}},
      {"Nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the host standard keys option, the keys can come only from the organization given
    // with --org.
    auto r = velmora({"generate", "--fqdn", "bare.example.org", "--uid", "nobody", "--openssh-version", "9.2p1",
                      "--org", c.name});
    EXPECT_EQ(r.status, 0) << r.out;
    // Members come in the server's order, which is not ours to fix.
    auto keys = key_lines(r.out);
    // Both sides are sorted to make the comparison independent of order. The expected list is
    // copied first because the cases are const.
    std::sort(keys.begin(), keys.end());
    auto expected = c.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    // Nothing but key lines may be printed. For a name that matches no organization this means
    // empty output, together with the status 0 checked above: an unknown organization is not an
    // error.
    EXPECT_EQ(split_lines(r.out).size(), keys.size()) << r.out;
  }
}

TEST_F(VelmoraWalk, OrganizationMemberEventsAndMissingUid) {
  auto r = velmora({"generate", "--fqdn", "bare.example.org", "--uid", "nobody", "--openssh-version", "9.2p1",
                    "--org", "Star*Org"},
                   "velmora=debug");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto masked = mask_timestamps(r.out);
  // The span shows member_dns as it stood on entry, hence the empty list although carol is just
  // being reported.
  EXPECT_NE(masked.find(fmt::format("find_organization_members{{base_dn=\"{}\" organization_name=\"Star*Org\" "
                                    "member_dns=[]}}: velmora: Found organization member carol {}\n",
                                    base, person("carol"))),
            std::string::npos)
      << masked;
  // A member is reported twice, first with uid and DN, then with the DN alone. No "Found device"
  // appears, since this run does not walk from the host's device.
  EXPECT_EQ(walk_messages(r.out), (Lines{"Found organization member carol " + person("carol"),
                                         "Found organization member " + person("carol")}));

  // A member entry without a uid is not skipped: it fails the whole run, and the error has to name
  // the entry.
  auto no_uid = velmora({"generate", "--fqdn", "bare.example.org", "--uid", "nobody", "--openssh-version", "9.2p1",
                         "--org", "No Uid"});
  EXPECT_EQ(no_uid.status, 1);
  EXPECT_TRUE(mask_timestamps(no_uid.out)
                  .starts_with("TS ERROR velmora: Error converting a string ldap attribute result to its proper "
                               "type: "))
      << no_uid.out;
  EXPECT_NE(no_uid.out.find(fmt::format("cn=nouid,ou=people,{}", base)), std::string::npos) << no_uid.out;
}

// A chain of projects, each a member of the one before, deeper than the walk follows.
TEST_F(VelmoraWalk, DeepChainFailsWithoutExhaustingTheStack) {
  // Comfortably above the limit of 256, so the walk has to stop by its own check and cannot simply
  // reach the end of the chain.
  constexpr int length = 300;
  // Parents come before their children, because an LDAP server refuses an entry whose parent does
  // not exist yet.
  std::string ldif = fmt::format(
      "dn: {0}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
      "dn: ou=devices,{0}\nobjectClass: organizationalUnit\nou: devices\n\n"
      "dn: ou=projects,{0}\nobjectClass: organizationalUnit\nou: projects\n\n"
      "dn: {1}\nobjectClass: device\nobjectClass: deviceRelations\ncn: deep.example.org\n"
      "relatedToProject: {2}\n\n",
      base, device("deep.example.org"), project("chain0"));
  for (int i = 0; i < length; ++i) {
    const auto p = project(fmt::format("chain{}", i));
    ldif += fmt::format("dn: {}\nobjectClass: project\ncn: chain{}\n", p, i);
    // The last project gets no member, as the next name in the chain would refer to an entry that
    // is never created.
    if (i + 1 < length) ldif += fmt::format("member: {}\n", project(fmt::format("chain{}", i + 1)));
    // A key owner without an ou=sshkeys entry is an error of its own, so each project gets one to
    // leave the depth as the only cause of failure.
    ldif += fmt::format("\ndn: ou=sshkeys,{}\nobjectClass: organizationalUnit\nou: sshkeys\n\n", p);
  }
  auto deep = TestServer::start({.ldif_texts = {ldif}});
  auto r = generate("deep.example.org", std::nullopt, &deep);
  EXPECT_EQ(r.status, 1) << r.err;
  // The device and chain0 to chain254 are on the path when chain255 is met; its trail
  // line names the project that listed it.
  const auto last = project("chain255");
  // The trail runs on through the whole path, so only the message and its first two links are
  // compared. With the device and chain0 to chain254 the path holds 256 entries, and chain255
  // would be the 257th.
  EXPECT_TRUE(mask_timestamps(r.out).starts_with(fmt::format(
      "TS ERROR velmora: Not following the references of '{0}': they are nested more than 256 deep\n"
      "  '{0}' is a member of project '{1}', which is a member of project '{2}'",
      last, project("chain254"), project("chain253"))))
      << r.out.substr(0, 600);
  EXPECT_EQ(r.err, "");
}

}  // namespace
