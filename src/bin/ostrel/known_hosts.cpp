// Ordering, de-duplication and writing of known_hosts lines.
#include "known_hosts.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace ostrel {
namespace {

// Byte-wise as unsigned values, whatever the signedness of char.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare_ports(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  LOG_SPAN(span, logging::Level::info, "ostrel", "compare_ports",
           [&](logging::Fields& f) { f.field("a", a).field("b", b); });
  if (!a && !b) return std::strong_ordering::equal;
  if (!a) return std::strong_ordering::greater;
  if (!b) return std::strong_ordering::less;
  return compare_bytes(*a, *b);
}

std::strong_ordering compare_entries(const KnownHostsEntry& x, const KnownHostsEntry& y) {
  if (auto c = compare_bytes(x.name, y.name); c != 0) return c;
  if (auto c = compare_ports(x.port, y.port); c != 0) return c;
  if (auto c = compare_bytes(x.key_type, y.key_type); c != 0) return c;
  return compare_bytes(x.key_content, y.key_content);
}

void sort_and_dedup(std::vector<KnownHostsEntry>& entries) {
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const KnownHostsEntry& x, const KnownHostsEntry& y) { return compare_entries(x, y) < 0; });
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

std::string known_hosts_line(const KnownHostsEntry& entry) {
  if (entry.port) return fmt::format("[{}]:{} {} {}\n", entry.name, *entry.port, entry.key_type, entry.key_content);
  return fmt::format("{} {} {}\n", entry.name, entry.key_type, entry.key_content);
}

void write_known_hosts_entries(std::vector<KnownHostsEntry> entries) {
  sort_and_dedup(entries);
  for (const auto& entry : entries) logging::print(known_hosts_line(entry));
}

}  // namespace ostrel
