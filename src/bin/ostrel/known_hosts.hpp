// KnownHostsEntry, its order, the removal of duplicates and the known_hosts writer.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The data of one known_hosts line.
struct KnownHostsEntry {
  std::string name;
  std::optional<std::string> port;  // absent for port 22
  std::string key_type;
  std::string key_content;  // standard base64 with padding

  bool operator==(const KnownHostsEntry&) const = default;
};

// Port texts compare byte-wise; an entry with a port sorts before one without. Opens the
// INFO span "compare_ports" with the fields `a` and `b`.
[[nodiscard]] std::strong_ordering compare_ports(const std::optional<std::string>& a,
                                                 const std::optional<std::string>& b);

// The entry order: name, then compare_ports, then key type, then key content, texts byte-wise.
[[nodiscard]] std::strong_ordering compare_entries(const KnownHostsEntry& x, const KnownHostsEntry& y);

// Sorts stably by compare_entries and keeps the first of each run of equal entries.
void sort_and_dedup(std::vector<KnownHostsEntry>& entries);

// "[name]:port type content\n", or "name type content\n" without a port.
[[nodiscard]] std::string known_hosts_line(const KnownHostsEntry& entry);

// Sorts, removes duplicates and prints each line with its own write to standard output;
// a failed write is an internal failure.
void write_known_hosts_entries(std::vector<KnownHostsEntry> entries);

}  // namespace ostrel
