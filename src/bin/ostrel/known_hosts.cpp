// Ordering, de-duplication and writing of known_hosts lines.
#include "known_hosts.hpp"

#include <algorithm>
#include <utility>

#include "logging/logging.hpp"

namespace ostrel {
namespace {

// Byte-wise as unsigned values, whatever the signedness of char.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // compare on char strings orders bytes as unsigned char, so C3 sorts after z even where char is
  // signed. Only the sign of the result has a meaning.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The index of `text` in `table`, added the first time it is seen.
std::uint32_t interned(TextTable& table, std::map<std::string, std::uint32_t, std::less<>>& index,
                       std::string_view text) {
  // The map's transparent comparison finds a string_view without building a string; the key is
  // copied only for a new text.
  if (auto it = index.find(text); it != index.end()) return it->second;
  const std::uint32_t i = table.add(text);
  index.emplace(std::string(text), i);
  return i;
}

}  // namespace

// The port becomes a view into entry, so the result must not outlive it.
KnownHostsFields fields_of(const KnownHostsEntry& entry) {
  return KnownHostsFields{entry.name, entry.port ? std::optional<std::string_view>(*entry.port) : std::nullopt,
                          entry.key_type, entry.key_content};
}

// An entry without a port sorts after those with one. Ports compare as text, not as numbers: 2222
// comes before 443.
std::strong_ordering compare_ports(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  LOG_SPAN(span, logging::Level::info, "ostrel", "compare_ports",
           [&](logging::Fields& f) { f.field("a", a).field("b", b); });
  if (!a && !b) return std::strong_ordering::equal;
  if (!a) return std::strong_ordering::greater;
  if (!b) return std::strong_ordering::less;
  return compare_bytes(*a, *b);
}

// A later field counts only when the earlier ones are equal. sort_and_dedup rebuilds this order
// from ranks, so a change here has to be made there too.
std::strong_ordering compare_entries(const KnownHostsFields& x, const KnownHostsFields& y) {
  if (auto c = compare_bytes(x.name, y.name); c != 0) return c;
  if (auto c = compare_ports(x.port, y.port); c != 0) return c;
  if (auto c = compare_bytes(x.key_type, y.key_type); c != 0) return c;
  return compare_bytes(x.key_content, y.key_content);
}

std::strong_ordering compare_entries(const KnownHostsEntry& x, const KnownHostsEntry& y) {
  return compare_entries(fields_of(x), fields_of(y));
}

std::string known_hosts_line(const KnownHostsFields& entry) {
  std::string line;
  append_known_hosts_line(line, entry);
  return line;
}

std::string known_hosts_line(const KnownHostsEntry& entry) { return known_hosts_line(fields_of(entry)); }

// Texts lie end to end and only their ends are recorded: adding ab and then c gives the bytes abc
// and the ends 2 and 3. Offsets are 32 bits wide, which bounds the total length. Appending can
// move the bytes, so views into them do not survive an add.
std::uint32_t TextTable::add(std::string_view text) {
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  return static_cast<std::uint32_t>(ends_.size() - 1);
}

// Names are not interned: the same name added twice gets two indexes, so equal names must be
// recognised by rank or text.
KnownHostsEntries::Index KnownHostsEntries::add_name(std::string_view name) { return names_.add(name); }

// Index 0 means no port, so the first distinct port gets 1 and is found at position 0 of ports_.
// Interning gives equal ports the same index, which the duplicate check relies on.
KnownHostsEntries::Index KnownHostsEntries::add_port(std::optional<std::string_view> port) {
  return port ? interned(ports_, port_index_, *port) + 1 : 0;
}

// The returned index addresses key_type_of_ and key_contents_ alike, so both must grow together.
KnownHostsEntries::Index KnownHostsEntries::add_key(std::string_view key_type, std::string_view key_content) {
  key_type_of_.push_back(interned(key_types_, key_type_index_, key_type));
  return key_contents_.add(key_content);
}

void KnownHostsEntries::add(Index name, Index port, Index key) { entries_.push_back(Entry{name, port, key}); }

void KnownHostsEntries::add(const KnownHostsEntry& entry) {
  // The three calls may run in any order, as they fill separate tables.
  add(add_name(entry.name), add_port(entry.port), add_key(entry.key_type, entry.key_content));
}

KnownHostsFields KnownHostsEntries::fields(const Entry& e) const {
  return KnownHostsFields{names_[e.name], e.port == 0 ? std::nullopt : std::optional(ports_[e.port - 1]),
                          key_types_[key_type_of_[e.key]], key_contents_[e.key]};
}

KnownHostsFields KnownHostsEntries::operator[](std::size_t i) const { return fields(entries_[i]); }

// Copies the texts, so the result stays valid when the tables change or go away.
KnownHostsEntry KnownHostsEntries::entry(std::size_t i) const {
  const KnownHostsFields f = (*this)[i];
  return KnownHostsEntry{std::string(f.name), f.port ? std::optional<std::string>(*f.port) : std::nullopt,
                         std::string(f.key_type), std::string(f.key_content)};
}

namespace {

// For each of `count` items, its place in the byte-wise order of their texts; equal texts
// get the same place.
template <class Text>
std::vector<std::uint32_t> ranks(std::uint32_t count, Text text) {
  std::vector<std::uint32_t> order(count);
  for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
  // The texts b, a, b can sort as items 1, 0, 2 and get the ranks 1, 0, 1. Equal items may come
  // out of the sort in either order, which does not alter their shared rank.
  std::vector<std::uint32_t> rank(count);
  std::uint32_t place = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && text(order[i - 1]) != text(order[i])) ++place;
    rank[order[i]] = place;
  }
  return rank;
}

}  // namespace

void KnownHostsEntries::sort_and_dedup() {
  if (entries_.size() < 2) return;
  // The entry order on numbers: names and keys (type, then content) are ranked once, so
  // a comparison reads no text; equal ports share their index, and their order stays
  // compare_ports' own.
  const auto name_rank = ranks(static_cast<std::uint32_t>(names_.size()), [&](std::uint32_t i) { return names_[i]; });
  const auto type_rank =
      ranks(static_cast<std::uint32_t>(key_types_.size()), [&](std::uint32_t i) { return key_types_[i]; });
  // Needs type_rank first: the pair puts the rank of the type before the content, so content
  // decides only between keys of one type.
  const auto key_rank = ranks(static_cast<std::uint32_t>(key_contents_.size()), [&](std::uint32_t i) {
    return std::pair(type_rank[key_type_of_[i]], key_contents_[i]);
  });
  auto port = [&](const Entry& e) {
    return e.port == 0 ? std::nullopt : std::optional<std::string_view>(ports_[e.port - 1]);
  };
  std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& x, const Entry& y) {
    if (name_rank[x.name] != name_rank[y.name]) return name_rank[x.name] < name_rank[y.name];
    if (auto c = compare_ports(port(x), port(y)); c != 0) return c < 0;
    return key_rank[x.key] < key_rank[y.key];
  });
  // std::unique drops only neighbours, so it depends on the sort having brought equal entries
  // together. The first of each run stays.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [&](const Entry& x, const Entry& y) {
                               return name_rank[x.name] == name_rank[y.name] && x.port == y.port &&
                                      key_rank[x.key] == key_rank[y.key];
                             }),
                 entries_.end());
}

// With port 2222 the name h1 is written as [h1]:2222, without a port as h1. The line is added to
// what out already holds.
void append_known_hosts_line(std::string& out, const KnownHostsFields& entry) {
  if (entry.port) {
    out += '[';
    out += entry.name;
    out += "]:";
    out += *entry.port;
  } else {
    out += entry.name;
  }
  out += ' ';
  out += entry.key_type;
  out += ' ';
  out += entry.key_content;
  out += '\n';
}

// Takes the entries by value because it sorts them and removes duplicates in place.
void write_known_hosts_entries(KnownHostsEntries entries) {
  entries.sort_and_dedup();
  std::string line;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The line is built by appending, so without this each output would repeat the earlier ones.
    line.clear();
    append_known_hosts_line(line, entries[i]);
    logging::print(line);
  }
}

}  // namespace ostrel
