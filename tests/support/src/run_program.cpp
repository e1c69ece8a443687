// The program runner: a temporary HOME and a mount namespace in which /etc/ldap (and
// /etc/openldap) are our own directories.
#include "testsupport/run_program.hpp"

#include <cstdlib>
#include <unistd.h>

#include "process.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

// Runs inside the new namespace. Arguments: the directory for /etc/ldap, the one for
// /etc/openldap (or empty), a scratch directory when /etc needs an overlay to gain a
// missing mount point (or empty), "1" to close stdout, then the program and its arguments.
// The overlay's upper layer lives on a tmpfs because it cannot sit on an overlay itself.
constexpr const char* namespace_step = R"(set -e
ldap=$1 openldap=$2 scratch=$3 close_out=$4
shift 4
if [ -n "$scratch" ]; then
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/upper/ldap" "$scratch/upper/openldap"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
fi
mount --bind "$ldap" /etc/ldap
if [ -n "$openldap" ]; then mount --bind "$openldap" /etc/openldap; fi
if [ "$close_out" = 1 ]; then exec "$@" >&-; fi
exec "$@"
)";

bool exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

RunResult run_program(const RunOptions& options) {
  TempDir scratch("ldapssh-run");
  auto home = scratch.path() / "home";
  auto etc_ldap = scratch.path() / "etc-ldap";
  auto etc_openldap = scratch.path() / "etc-openldap";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(etc_ldap);
  std::filesystem::create_directories(etc_openldap);
  if (options.ldaprc) write_file(home / ".ldaprc", *options.ldaprc);
  for (const auto& [name, content] : options.home_files) {
    auto p = home / name;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
  }
  if (options.ldap_conf) write_file(etc_ldap / "ldap.conf", *options.ldap_conf);
  if (options.openldap_conf) write_file(etc_openldap / "ldap.conf", *options.openldap_conf);

  // The host's /etc/openldap, if any, is always hidden; a missing one is made only on request.
  bool have_openldap = exists("/etc/openldap");
  bool mount_openldap = have_openldap || options.openldap_conf.has_value();
  bool overlay = !exists("/etc/ldap") || (options.openldap_conf && !have_openldap);
  auto overlay_dir = scratch.path() / "overlay";
  if (overlay) std::filesystem::create_directories(overlay_dir);

  detail::SpawnRequest request;
  request.argv = {"unshare"};
  if (geteuid() != 0) {
    request.argv.push_back("--user");
    request.argv.push_back("--map-root-user");
  }
  request.argv.insert(request.argv.end(), {"--mount", "--", "/bin/sh", "-c", namespace_step, "sh",
                                     etc_ldap.string(), mount_openldap ? etc_openldap.string() : "",
                                     overlay ? overlay_dir.string() : "",
                                     options.stdout_mode == StdoutMode::closed ? "1" : "0",
                                     options.program.string()});
  request.argv.insert(request.argv.end(), options.args.begin(), options.args.end());

  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home.string()},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  for (const auto& [k, v] : options.env) {
    std::erase_if(env, [&](const auto& e) { return e.first == k; });
    env.emplace_back(k, v);
  }
  for (const auto& name : options.unset_env) {
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
  }
  for (const auto& [k, v] : env) request.env.push_back(k + "=" + v);

  request.cwd = options.cwd.value_or(home);
  // Closing happens in the namespace step, right before the program starts.
  request.stdout_mode = options.stdout_mode == StdoutMode::closed ? StdoutMode::capture : options.stdout_mode;
  request.timeout = options.timeout;
  return detail::run(request);
}

RunResult run_tool(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   std::chrono::milliseconds timeout) {
  detail::SpawnRequest request;
  request.argv = argv;
  request.env = detail::environment_with(env);
  request.timeout = timeout;
  return detail::run(request);
}

}  // namespace testsupport
