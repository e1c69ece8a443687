// Key-owner discovery: DN classification, trails, and the device, project and
// organization walkers, which call one another through find_key_owners.
#include "key_owners.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/search.hpp"
#include "dirmodel/dn.hpp"
#include "keys.hpp"
#include "ldapv3/filter.hpp"
#include "logging/logging.hpp"

namespace velmora {

// Follows references between directory entries depth first and collects every referenced DN
// together with the phrases that explain how it was reached. A public finder starts a Walk with an
// empty path; a walker reads one entry and hands each value to follow, which records it and
// expands it, usually through walk_key_owners, which picks the next walker from the DN's text. The
// Walk carries the connection, the result list and the path that stops cycles and limits depth.
// Errors travel back up through the walkers and are wrapped with a trail once. Organization
// members are found by a separate, non-recursive search.
void debug_form(logging::DebugOut& out, const KeyOwner& owner) {
  out.record("KeyOwner").field("dn", owner.dn).field("trail", owner.trail).finish();
}

// The old trail is copied rather than changed, because all values of one entry extend the same
// parent trail. Extending {"an owner of device 'D'"} with "a leader of project 'P'" gives the
// leader phrase first and the device phrase second.
std::vector<std::string> extend_trail(std::string reference, const std::vector<std::string>& trail) {
  std::vector<std::string> extended;
  extended.reserve(trail.size() + 1);
  extended.push_back(std::move(reference));
  extended.insert(extended.end(), trail.begin(), trail.end());
  return extended;
}

// The comparison is on bytes, so two spellings of one DN make two owners. The caller is not told
// whether the DN was new, and follow expands it either way.
void push_key_owner_if_not_dup(std::vector<KeyOwner>& owners, const std::string& dn, std::vector<std::string> trail) {
  auto same_dn = [&](const KeyOwner& o) { return o.dn == dn; };
  if (std::any_of(owners.begin(), owners.end(), same_dn)) return;
  owners.push_back(KeyOwner{dn, std::move(trail)});
}

// Each walker on the way up calls this, so the check for Referenced keeps the innermost DN and
// trail. If project P, reached from device D, cannot be read, the error names P and stays that way
// when D's walker passes it on.
AuthorizedKeysError with_trail(AuthorizedKeysError error, const std::string& dn,
                               const std::vector<std::string>& trail) {
  if (trail.empty()) return error;
  if (std::holds_alternative<AuthorizedKeysError::Referenced>(error.value)) return error;
  // The wrapped error sits behind a pointer because AuthorizedKeysError cannot contain itself by
  // value.
  return AuthorizedKeysError::Referenced{dn, trail, std::make_unique<AuthorizedKeysError>(std::move(error))};
}

namespace {

constexpr std::string_view target = "velmora";

// One classification pattern, compiled on first use; a compile error is kept for good.
class PatternSlot {
 public:
  // Only a view of the pattern is kept, so the text must outlive the slot; the slots below pass
  // string literals.
  explicit PatternSlot(std::string_view pattern) : pattern_(pattern) {}

  std::expected<const RE2*, std::string> get() {
    std::call_once(once_, [this] {
      RE2::Options options;
      // A bad pattern is reported to the caller as an error value, so RE2 need not log it as well.
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern_, options);
      if (re->ok()) {
        re_ = std::move(re);
      } else {
        error_ = re->error();
      }
    });
    // After call_once, a null re_ means the compilation failed. The error is copied out, not
    // moved, so that later calls can report it too.
    if (!re_) return std::unexpected(error_);
    return re_.get();
  }

 private:
  std::string_view pattern_;
  std::once_flag once_;
  std::unique_ptr<RE2> re_;
  std::string error_;
};

struct ClassRow {
  // A reference, because the slot's once_flag cannot be copied and the compiled pattern has to be
  // shared between calls.
  PatternSlot& slot;
  DnClass dn_class;
};

// The slot is a local static, so the pattern is compiled at most once per process. The pattern
// allows blanks after the comma and is case-sensitive: "uid=a,ou=people, dc=x" matches,
// "uid=a,ou=People,dc=x" does not.
PatternSlot& people_re() {
  static PatternSlot slot("ou=people, *dc=");
  return slot;
}
PatternSlot& project_re() {
  static PatternSlot slot("ou=projects, *dc=");
  return slot;
}
PatternSlot& organization_re() {
  static PatternSlot slot("ou=organizations, *dc=");
  return slot;
}
// The ".*" can span further RDNs between the cn and ou=devices. Blanks are accepted only before
// "dc=", not after the earlier commas.
PatternSlot& account_re() {
  static PatternSlot slot("ou=accounts,cn=.*,ou=devices, *dc=");
  return slot;
}
PatternSlot& device_re() {
  static PatternSlot slot("ou=devices, *dc=");
  return slot;
}

// The walk is recursive, so its depth is bounded instead: a walk that would go deeper than
// this fails. A level costs a few KiB of the main thread's stack (up to about
// 16 KiB under AddressSanitizer), so this stays well inside the usual 8 MiB, while no real
// directory nests owners anywhere near as deep; cycles are cut off earlier by the path check.
constexpr std::size_t max_walk_depth = 256;

// One walk: the connection, the owners list, and the DNs whose walkers are running on
// the current path (outermost first), so that a reference back into the path is not
// expanded again.
struct Walk {
  ldapv3::Connection& ldap;
  std::vector<KeyOwner>& owners;
  // Serves two checks: on_path searches it for a DN, and check_depth takes its size as the current
  // depth.
  std::vector<std::string> path;
};

// Keeps `dn` on the walk's path while its walker runs.
class OnPath {
 public:
  // Create this only after on_path and check_depth have passed: on_path would otherwise find the
  // entry's own DN and skip it. The destructor removes the DN on every return, errors included,
  // and since guards nest, the last element is the guard's own.
  OnPath(Walk& walk, const std::string& dn) : walk_(walk) { walk_.path.push_back(dn); }
  ~OnPath() { walk_.path.pop_back(); }
  // A copy would pop the path a second time and remove an outer walker's DN.
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;

 private:
  Walk& walk_;
};

// Declared ahead because walk_key_owners and the walkers call one another.
std::expected<void, AuthorizedKeysError> walk_key_owners(Walk& walk, const std::string& dn,
                                                         const std::vector<std::string>& trail);
std::expected<void, AuthorizedKeysError> walk_device(Walk& walk, const std::string& device_dn,
                                                     const std::vector<std::string>& trail);
std::expected<void, AuthorizedKeysError> walk_project(Walk& walk, const std::string& project_dn,
                                                      const std::vector<std::string>& trail);
std::expected<void, AuthorizedKeysError> walk_organization(Walk& walk, const std::string& organization_dn,
                                                           const std::vector<std::string>& trail);

// True when `dn` is already being expanded further up this path: expanding it again would
// go round a cycle of references for ever.
bool on_path(const Walk& walk, const std::string& dn) {
  // Only the current path counts, not everything seen so far: a project reached through two
  // separate branches is expanded in both. A cycle whose DNs change spelling is not recognized
  // here and ends at the depth limit.
  if (std::find(walk.path.begin(), walk.path.end(), dn) == walk.path.end()) return false;
  LOG_DEBUG(target, "Not expanding {} again: it is already being expanded on this path", dn);
  return true;
}

// A walker for `dn` would go deeper than the walk allows: the run fails rather than
// printing a file that silently lacks the keys further down.
std::expected<void, AuthorizedKeysError> check_depth(const Walk& walk, const std::string& dn) {
  // The path does not yet hold `dn`, so with 255 walkers running one more may start, making 256,
  // and the next is refused. People and device accounts have no walker and use no level.
  if (walk.path.size() < max_walk_depth) return {};
  return std::unexpected(AuthorizedKeysError::ReferencesTooDeep{dn, max_walk_depth});
}

using Expand = std::expected<void, AuthorizedKeysError> (*)(Walk&, const std::string&,
                                                            const std::vector<std::string>&);

// The steps every walker takes for one value after logging it: build its trail, push it,
// expand it. A DN is classified before its walker sees that it is already on the path, so
// classification errors are reported as for any other DN.
std::expected<void, AuthorizedKeysError> follow(Walk& walk, const std::string& value, std::string phrase,
                                                const std::vector<std::string>& trail, Expand expand) {
  auto value_trail = extend_trail(std::move(phrase), trail);
  // Pushed before it is expanded, so an owner precedes whatever is first found through it. The
  // trail is copied because the expansion below still needs it.
  push_key_owner_if_not_dup(walk.owners, value, value_trail);
  // Runs even when the DN was already listed; an error found on this visit then carries this
  // visit's trail, not the listed one.
  return expand(walk, value, value_trail);
}

std::expected<void, AuthorizedKeysError> walk_key_owners(Walk& walk, const std::string& dn,
                                                         const std::vector<std::string>& trail) {
  LOG_SPAN(span, logging::Level::info, target, "find_key_owners",
           [&](logging::Fields& f) { f.field("dn", dn).field("trail", trail).field("owners", walk.owners); });
  auto dn_class = classify_dn(dn);
  // A RegexError leaves here unwrapped; the walker that held the reference may still wrap it with
  // its own DN and trail.
  if (!dn_class) return std::unexpected(std::move(dn_class.error()));
  // One unrecognized reference fails the whole walk instead of being skipped, and the trail tells
  // which entry holds it.
  if (!*dn_class) return std::unexpected(with_trail(AuthorizedKeysError::UnknownDn{dn}, dn, trail));
  // People and device accounts end a branch: follow has already listed them, and they refer to
  // nothing that the walk reads.
  switch (**dn_class) {
    case DnClass::person:
      LOG_DEBUG(target, "Found person {}", dn);
      return {};
    case DnClass::project:
      LOG_DEBUG(target, "Found project {}", dn);
      return walk_project(walk, dn, trail);
    case DnClass::organization:
      LOG_DEBUG(target, "Found organization {}", dn);
      return walk_organization(walk, dn, trail);
    case DnClass::device_account:
      LOG_DEBUG(target, "Found device account {}", dn);
      return {};
    case DnClass::device:
      LOG_DEBUG(target, "Found device {}", dn);
      return walk_device(walk, dn, trail);
  }
  // Each class returns inside the switch; this only gives the function a value for an enum value
  // outside the named ones.
  return {};
}

// Owners, related projects and system administrators are handled in that order, each value with
// everything below it before the next, which fixes the order of the result.
std::expected<void, AuthorizedKeysError> walk_device(Walk& walk, const std::string& device_dn,
                                                     const std::vector<std::string>& trail) {
  // A repeat on the path counts as success, since the outer walker is already reading that entry.
  // This comes before the depth check, so a recognized cycle is cut without a depth error.
  if (on_path(walk, device_dn)) return {};
  LOG_SPAN(span, logging::Level::info, target, "find_device_key_owners", [&](logging::Fields& f) {
    f.field("device_dn", device_dn).field("trail", trail).field("owners", walk.owners);
  });
  if (auto deep = check_depth(walk, device_dn); !deep) {
    return std::unexpected(with_trail(std::move(deep.error()), device_dn, trail));
  }
  // Has to live until the function returns, because the search below runs the nested walkers from
  // its handler.
  OnPath guard(walk, device_dn);
  using Dns = std::vector<std::string>;
  // The parameters after `dn` take the attributes by position, in the order of the attr arguments
  // passed to the search. All have the same type, so swapping two would still compile and attach
  // the wrong phrases.
  auto handler = [&](const dirmodel::DistinguishedName& dn, Dns owner, Dns related_to_project,
                     Dns system_administrator) -> std::expected<void, AuthorizedKeysError> {
    LOG_DEBUG(target, "Found device {}", dn);
    for (const auto& value : owner) {
      LOG_DEBUG(target, "Found device owner {}", value);
      auto r = follow(walk, value, fmt::format("an owner of device '{}'", device_dn), trail, walk_key_owners);
      if (!r) return r;
    }
    for (const auto& value : related_to_project) {
      LOG_DEBUG(target, "Found device related project {}", value);
      // Taken as a project whatever its text says.
      auto r = follow(walk, value, fmt::format("a project related to device '{}'", device_dn), trail, walk_project);
      if (!r) return r;
    }
    for (const auto& value : system_administrator) {
      LOG_DEBUG(target, "Found device system administrator {}", value);
      auto r = follow(walk, value, fmt::format("a system administrator of device '{}'", device_dn), trail,
                      walk_key_owners);
      if (!r) return r;
    }
    return {};
  };
  auto searched = common::search<AuthorizedKeysError>(
      walk.ldap, device_dn, ldapv3::Scope::base, "(objectClass=*)", handler, common::attr<Dns>("owner"),
      common::attr<Dns>("relatedToProject"), common::attr<Dns>("systemAdministrator"));
  // Covers failures of this search as well as those the handler returned. Errors already wrapped
  // deeper down pass unchanged, and for a starting device with an empty trail nothing is wrapped.
  if (!searched) return std::unexpected(with_trail(std::move(searched.error()), device_dn, trail));
  return {};
}

// Follows the same steps as walk_device: cycle check, depth check, guard, then one read of the
// entry whose values are followed.
std::expected<void, AuthorizedKeysError> walk_project(Walk& walk, const std::string& project_dn,
                                                      const std::vector<std::string>& trail) {
  if (on_path(walk, project_dn)) return {};
  LOG_SPAN(span, logging::Level::info, target, "find_project_key_owners", [&](logging::Fields& f) {
    f.field("project_dn", project_dn).field("trail", trail).field("owners", walk.owners);
  });
  if (auto deep = check_depth(walk, project_dn); !deep) {
    return std::unexpected(with_trail(std::move(deep.error()), project_dn, trail));
  }
  OnPath guard(walk, project_dn);
  using Dns = std::vector<std::string>;
  auto handler = [&](const dirmodel::DistinguishedName& dn, Dns leader, Dns member,
                     Dns client) -> std::expected<void, AuthorizedKeysError> {
    LOG_DEBUG(target, "Found project {}", dn);
    // The role names double as words in the trail phrases, and their order here sets the order of
    // the owners. Pointers avoid copying the lists, which live as long as this handler call.
    const std::array<std::pair<std::string_view, const Dns*>, 3> roles{
        {{"leader", &leader}, {"member", &member}, {"client", &client}}};
    for (const auto& [role, values] : roles) {
      for (const auto& value : *values) {
        LOG_DEBUG(target, "Found project {} {}", role, value);
        // With role "member" and project P the phrase reads "a member of project 'P'".
        auto r = follow(walk, value, fmt::format("a {} of project '{}'", role, project_dn), trail, walk_key_owners);
        if (!r) return r;
      }
    }
    return {};
  };
  auto searched =
      common::search<AuthorizedKeysError>(walk.ldap, project_dn, ldapv3::Scope::base, "(objectClass=*)", handler,
                                          common::attr<Dns>("leader"), common::attr<Dns>("member"),
                                          common::attr<Dns>("client"));
  // The trail explains how this project was reached, while the phrases built in the handler belong
  // to the values found in it.
  if (!searched) return std::unexpected(with_trail(std::move(searched.error()), project_dn, trail));
  return {};
}

// Follows the owners and system administrators only; people who belong to the organization are not
// added by the walk.
std::expected<void, AuthorizedKeysError> walk_organization(Walk& walk, const std::string& organization_dn,
                                                           const std::vector<std::string>& trail) {
  // If organization A is owned by B and B by A, the walk from A expands B, lists A again through
  // B, and stops here.
  if (on_path(walk, organization_dn)) return {};
  LOG_SPAN(span, logging::Level::info, target, "find_organization_key_owners", [&](logging::Fields& f) {
    f.field("organization_dn", organization_dn).field("trail", trail).field("owners", walk.owners);
  });
  if (auto deep = check_depth(walk, organization_dn); !deep) {
    return std::unexpected(with_trail(std::move(deep.error()), organization_dn, trail));
  }
  OnPath guard(walk, organization_dn);
  using Dns = std::vector<std::string>;
  auto handler = [&](const dirmodel::DistinguishedName& dn, Dns owner,
                     Dns system_administrator) -> std::expected<void, AuthorizedKeysError> {
    LOG_DEBUG(target, "Found organization {}", dn);
    for (const auto& value : owner) {
      LOG_DEBUG(target, "Found organization owner {}", value);
      auto r = follow(walk, value, fmt::format("an owner of organization '{}'", organization_dn), trail,
                      walk_key_owners);
      if (!r) return r;
    }
    for (const auto& value : system_administrator) {
      LOG_DEBUG(target, "Found organization system administrator {}", value);
      auto r = follow(walk, value, fmt::format("a system administrator of organization '{}'", organization_dn),
                      trail, walk_key_owners);
      if (!r) return r;
    }
    return {};
  };
  auto searched = common::search<AuthorizedKeysError>(walk.ldap, organization_dn, ldapv3::Scope::base,
                                                      "(objectClass=*)", handler, common::attr<Dns>("owner"),
                                                      common::attr<Dns>("systemAdministrator"));
  // A depth error from a nested walker arrives here already Referenced and keeps the DN at which
  // the limit was hit.
  if (!searched) return std::unexpected(with_trail(std::move(searched.error()), organization_dn, trail));
  return {};
}

}  // namespace

std::expected<std::optional<DnClass>, AuthorizedKeysError> classify_dn(std::string_view dn) {
  // Tested in this order: a DN matching the people pattern anywhere is a person, and every
  // device-account DN also matches the device pattern.
  const std::array<ClassRow, 5> rows{{{people_re(), DnClass::person},
                                      {project_re(), DnClass::project},
                                      {organization_re(), DnClass::organization},
                                      {account_re(), DnClass::device_account},
                                      {device_re(), DnClass::device}}};
  // A pattern is compiled only when its row is reached, so a person's DN needs just the first.
  // "uid=root,ou=accounts,cn=h,ou=devices,dc=x" fails three rows and matches the fourth; with the
  // device row earlier it would be walked as a device.
  for (const auto& row : rows) {
    auto re = row.slot.get();
    if (!re) return std::unexpected(AuthorizedKeysError::RegexError{re.error()});
    if (RE2::PartialMatch(dn, **re)) return row.dn_class;
  }
  // No match is not an error at this level; walk_key_owners turns it into UnknownDn.
  return std::nullopt;
}

// The starting DN is not added to `owners`, only what is found from it. New owners are appended to
// what the list already holds, and after an error the list keeps those found so far.
std::expected<void, AuthorizedKeysError> find_key_owners(ldapv3::Connection& ldap, const std::string& dn,
                                                         const std::vector<std::string>& trail,
                                                         std::vector<KeyOwner>& owners) {
  Walk walk{ldap, owners, {}};
  return walk_key_owners(walk, dn, trail);
}

// Goes straight to the device walker, so the DN is not classified and may have any form.
std::expected<void, AuthorizedKeysError> find_device_key_owners(ldapv3::Connection& ldap,
                                                                const std::string& device_dn,
                                                                const std::vector<std::string>& trail,
                                                                std::vector<KeyOwner>& owners) {
  Walk walk{ldap, owners, {}};
  return walk_device(walk, device_dn, trail);
}

// The DN is taken as a project without classification, and the walk starts with an empty path, so
// depth counts from this project.
std::expected<void, AuthorizedKeysError> find_project_key_owners(ldapv3::Connection& ldap,
                                                                 const std::string& project_dn,
                                                                 const std::vector<std::string>& trail,
                                                                 std::vector<KeyOwner>& owners) {
  Walk walk{ldap, owners, {}};
  return walk_project(walk, project_dn, trail);
}

// Starts at the organization walker without classifying the DN; references found from there are
// classified.
std::expected<void, AuthorizedKeysError> find_organization_key_owners(ldapv3::Connection& ldap,
                                                                      const std::string& organization_dn,
                                                                      const std::vector<std::string>& trail,
                                                                      std::vector<KeyOwner>& owners) {
  Walk walk{ldap, owners, {}};
  return walk_organization(walk, organization_dn, trail);
}

// Searches the people entries for the organization's name instead of reading the organization
// entry, so that entry need not be known by DN.
std::expected<void, AuthorizedKeysError> find_organization_members(ldapv3::Connection& ldap,
                                                                   const std::string& base_dn,
                                                                   const std::string& organization_name,
                                                                   std::vector<std::string>& member_dns) {
  LOG_SPAN(span, logging::Level::info, target, "find_organization_members", [&](logging::Fields& f) {
    f.field("base_dn", base_dn).field("organization_name", organization_name).field("member_dns", member_dns);
  });
  // The uid is requested for the log line only; the result holds DNs.
  auto handler = [&](const dirmodel::DistinguishedName& dn, std::string uid) -> std::expected<void, AuthorizedKeysError> {
    LOG_DEBUG(target, "Found organization member {} {}", uid, dn);
    push_if_not_dup(member_dns, dirmodel::to_string(dn));
    return {};
  };
  // One-level scope leaves out entries deeper than the direct children. The name is escaped so
  // that characters such as parentheses or "*" are matched literally and not read as filter
  // syntax.
  return common::search<AuthorizedKeysError>(ldap, fmt::format("ou=people,{}", base_dn), ldapv3::Scope::one,
                                             fmt::format("(o={})", ldapv3::escape_filter_value(organization_name)),
                                             handler, common::attr<std::string>("uid"));
}

}  // namespace velmora
