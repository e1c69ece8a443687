// KnownHostsEntry, its order, the removal of duplicates and the known_hosts writer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The same fields, borrowed from where they are kept.
struct KnownHostsFields {
  std::string_view name;
  std::optional<std::string_view> port;
  std::string_view key_type;
  std::string_view key_content;

  bool operator==(const KnownHostsFields&) const = default;
};

[[nodiscard]] KnownHostsFields fields_of(const KnownHostsEntry& entry);

// Port texts compare byte-wise; an entry with a port sorts before one without. Opens the
// INFO span "compare_ports" with the fields `a` and `b`.
[[nodiscard]] std::strong_ordering compare_ports(const std::optional<std::string_view>& a,
                                                 const std::optional<std::string_view>& b);

// The entry order: name, then compare_ports, then key type, then key content, texts byte-wise.
[[nodiscard]] std::strong_ordering compare_entries(const KnownHostsFields& x, const KnownHostsFields& y);
[[nodiscard]] std::strong_ordering compare_entries(const KnownHostsEntry& x, const KnownHostsEntry& y);

// "[name]:port type content\n", or "name type content\n" without a port.
[[nodiscard]] std::string known_hosts_line(const KnownHostsFields& entry);
void append_known_hosts_line(std::string& out, const KnownHostsFields& entry);
[[nodiscard]] std::string known_hosts_line(const KnownHostsEntry& entry);

// Texts kept one after another in one buffer, each found by its index.
class TextTable {
 public:
  std::uint32_t add(std::string_view text);
  std::string_view operator[](std::uint32_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + from, ends_[i] - from);
  }
  std::size_t size() const { return ends_.size(); }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

// The list of KnownHostsEntry that the device walk builds. Each key of a device goes with
// every port and name of the device, so the list keeps each name, port text and key once
// and an entry as the indexes of its three parts.
class KnownHostsEntries {
 public:
  using Index = std::uint32_t;

  Index add_name(std::string_view name);
  // Absent for port 22. Equal texts share one index.
  Index add_port(std::optional<std::string_view> port);
  Index add_key(std::string_view key_type, std::string_view key_content);
  void add(Index name, Index port, Index key);
  void add(const KnownHostsEntry& entry);

  std::size_t size() const { return entries_.size(); }
  KnownHostsFields operator[](std::size_t i) const;
  KnownHostsEntry entry(std::size_t i) const;

  // Sorts stably by compare_entries and keeps the first of each run of equal entries.
  void sort_and_dedup();

 private:
  struct Entry {
    Index name;
    Index port;  // 0 for no port text, else one more than its index in ports_
    Index key;
  };
  KnownHostsFields fields(const Entry& e) const;

  TextTable names_;
  TextTable ports_;
  std::map<std::string, Index, std::less<>> port_index_;
  TextTable key_types_;
  std::map<std::string, Index, std::less<>> key_type_index_;
  std::vector<Index> key_type_of_;  // per key
  TextTable key_contents_;          // per key
  std::vector<Entry> entries_;
};

// Sorts, removes duplicates and prints each line with its own write to standard output;
// a failed write is an internal failure.
void write_known_hosts_entries(KnownHostsEntries entries);

}  // namespace ostrel
