// The decoded form of one search result entry, and the search scope.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ldapv3 {

using Bytes = std::vector<std::uint8_t>;

enum class Scope : std::uint8_t { base = 0, one = 1, sub = 2 };

namespace detail {

// How the values of a list of `Owned` are viewed: text as string_view, bytes as a span.
template <class Owned>
struct ValueView;
template <>
struct ValueView<std::string> {
  using type = std::string_view;
  static type make(const char* data, std::size_t size) { return {data, size}; }
};
template <>
struct ValueView<Bytes> {
  using type = std::span<const std::uint8_t>;
  static type make(const char* data, std::size_t size) { return {reinterpret_cast<const std::uint8_t*>(data), size}; }
};

// The member types of a forward iterator whose elements are views made as it goes.
template <class View>
struct ViewIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = View;
};

inline std::span<const char> as_chars(std::string_view v) { return {v.data(), v.size()}; }
inline std::span<const char> as_chars(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace detail

// The values of one attribute, borrowed from the AttributeList that holds them; valid as
// long as that list lives unchanged.
template <class Owned>
class ValueList {
 public:
  using value_type = typename detail::ValueView<Owned>::type;

  class const_iterator : public detail::ViewIterator<value_type> {
   public:
    const_iterator() = default;
    value_type operator*() const { return list_->operator[](index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class ValueList;
    const_iterator(const ValueList* list, std::size_t index) : list_(list), index_(index) {}
    const ValueList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  ValueList() = default;
  ValueList(const char* bytes, const std::uint32_t* ends, std::uint32_t begin, std::uint32_t count)
      : bytes_(bytes), ends_(ends), begin_(begin), count_(count) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  value_type operator[](std::size_t i) const {
    const std::uint32_t from = i == 0 ? begin_ : ends_[i - 1];
    return detail::ValueView<Owned>::make(bytes_ + from, ends_[i] - from);
  }
  value_type at(std::size_t i) const {
    if (i >= count_) throw std::out_of_range("ValueList::at");
    return (*this)[i];
  }
  value_type front() const { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // Owned copies of the values, in order.
  std::vector<Owned> to_vector() const {
    std::vector<Owned> out;
    out.reserve(count_);
    for (auto v : *this) out.emplace_back(v.begin(), v.end());
    return out;
  }
  operator std::vector<Owned>() const { return to_vector(); }  // NOLINT: a list converts like the vector it stands for

  friend bool operator==(const ValueList& a, const ValueList& b) {
    return std::ranges::equal(a, b, [](value_type x, value_type y) { return std::ranges::equal(x, y); });
  }
  friend bool operator==(const ValueList& a, const std::vector<Owned>& b) {
    return std::ranges::equal(a, b, [](value_type x, const Owned& y) { return std::ranges::equal(x, y); });
  }

 private:
  const char* bytes_ = nullptr;
  const std::uint32_t* ends_ = nullptr;
  std::uint32_t begin_ = 0;
  std::uint32_t count_ = 0;
};

// The attributes of one kind (text or binary) of an entry, in the server's order. Every
// name and value lives in one buffer, with a table of where each ends, so an entry costs
// one allocation per kind however many values it has, and an empty list none. The table
// holds, per attribute, its number of values, the end of its name and the end of each
// value; each piece begins where the one before it ends.
template <class Owned>
class AttributeList {
 public:
  using Values = ValueList<Owned>;
  using value_type = std::pair<std::string_view, Values>;

  class const_iterator : public detail::ViewIterator<value_type> {
   public:
    const_iterator() = default;
    value_type operator*() const {
      const std::uint32_t* m = list_->marks() + mark_;
      const std::uint32_t name_end = m[1];
      const char* bytes = list_->bytes();
      return {std::string_view(bytes + begin_, name_end - begin_), Values(bytes, m + 2, name_end, m[0])};
    }
    const_iterator& operator++() {
      const std::uint32_t* m = list_->marks() + mark_;
      begin_ = m[1 + m[0]];
      mark_ += 2 + m[0];
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return mark_ == other.mark_; }

   private:
    friend class AttributeList;
    const_iterator(const AttributeList* list, std::uint32_t mark, std::uint32_t begin)
        : list_(list), mark_(mark), begin_(begin) {}
    const AttributeList* list_ = nullptr;
    std::uint32_t mark_ = 0;   // index of the attribute's value count in the table
    std::uint32_t begin_ = 0;  // where its name begins
  };
  using iterator = const_iterator;

  AttributeList() = default;
  AttributeList(std::initializer_list<std::pair<std::string, std::vector<Owned>>> attributes) {
    for (const auto& [name, values] : attributes) emplace_back(name, values);
  }
  AttributeList(const AttributeList& other) {
    if (other.data_) copy_into(other, other.word(mark_size), other.word(byte_size));
  }
  AttributeList(AttributeList&& other) noexcept = default;
  AttributeList& operator=(const AttributeList& other) {
    if (this != &other) *this = AttributeList(other);
    return *this;
  }
  AttributeList& operator=(AttributeList&& other) noexcept = default;
  ~AttributeList() = default;

  std::size_t size() const { return data_ ? word(attributes) : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return data_ ? const_iterator(this, word(mark_size), word(byte_size)) : begin(); }
  value_type operator[](std::size_t i) const { return *std::next(begin(), static_cast<std::ptrdiff_t>(i)); }
  value_type at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("AttributeList::at");
    return (*this)[i];
  }

  // The values of the attribute named exactly `name` (case and all), if any. A decoded
  // entry holds each name once; a list built by hand must keep its names unique too.
  std::optional<Values> find(std::string_view name) const {
    if (!data_) return std::nullopt;
    const std::uint32_t* m = marks();
    const char* b = bytes();
    // Names are compared by size and last byte before their bytes are: most names asked
    // for differ from most names present in one of those.
    for (std::uint32_t at = 0, begin = 0; at < word(mark_size); begin = m[at + 1 + m[at]], at += 2 + m[at]) {
      const std::uint32_t name_end = m[at + 1];
      const std::string_view n(b + begin, name_end - begin);
      if (n.size() == name.size() && (n.empty() || (n.back() == name.back() && n == name))) {
        return Values(b, m + at + 2, name_end, m[at]);
      }
    }
    return std::nullopt;
  }

  void emplace_back(std::string_view name, const std::vector<Owned>& values) {
    std::size_t bytes = name.size();
    for (const auto& v : values) bytes += v.size();
    grow(2 + values.size(), bytes);
    add_attribute(name);
    for (const auto& v : values) add_value(detail::as_chars(typename Values::value_type(v)));
  }

  // For a decoder that knows the sizes in advance: room for `attributes` attributes with
  // `values` values in all and `bytes` bytes of names and values, in one allocation.
  void reserve(std::size_t attributes, std::size_t values, std::size_t bytes) {
    if (attributes > 0) grow(2 * attributes + values, bytes);
  }
  // Starts the next attribute; its values follow with add_value. Room must be reserved.
  void add_attribute(std::string_view name) {
    word(last_count) = word(mark_size);
    marks()[word(mark_size)++] = 0;
    append(detail::as_chars(name));
    marks()[word(mark_size)++] = word(byte_size);
    ++word(attributes);
  }
  // Appends a value to the attribute started last. Room must be reserved.
  void add_value(std::span<const char> value) {
    append(value);
    marks()[word(mark_size)++] = word(byte_size);
    ++marks()[word(last_count)];
  }
  void add_value(std::span<const std::uint8_t> value) { add_value(detail::as_chars(value)); }

  friend bool operator==(const AttributeList& a, const AttributeList& b) {
    // The layout is canonical: equal contents give equal tables and bytes.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.word(attributes) == b.word(attributes) &&
           std::equal(a.marks(), a.marks() + a.word(mark_size), b.marks(), b.marks() + b.word(mark_size)) &&
           std::equal(a.bytes(), a.bytes() + a.word(byte_size), b.bytes(), b.bytes() + b.word(byte_size));
  }
  friend bool operator==(const AttributeList& a, const std::vector<std::pair<std::string, std::vector<Owned>>>& b) {
    return std::ranges::equal(a, b, [](const value_type& x, const std::pair<std::string, std::vector<Owned>>& y) {
      return x.first == y.first && x.second == y.second;
    });
  }

 private:
  // The bookkeeping, in the first words of the buffer; last_count is where the value
  // count of the last attribute is.
  enum Word : std::size_t { mark_capacity, mark_size, byte_capacity, byte_size, attributes, last_count, head_words };

  std::uint32_t& word(Word w) const { return data_[w]; }
  std::uint32_t* marks() const { return data_.get() + head_words; }
  char* bytes() const { return reinterpret_cast<char*>(marks() + word(mark_capacity)); }

  void append(std::span<const char> piece) {
    std::copy(piece.begin(), piece.end(), bytes() + word(byte_size));
    word(byte_size) += static_cast<std::uint32_t>(piece.size());
  }

  // Makes room for `marks_more` more table entries and `bytes_more` more bytes.
  void grow(std::size_t marks_more, std::size_t bytes_more) {
    const std::size_t need_marks = (data_ ? word(mark_size) : 0) + marks_more;
    const std::size_t need_bytes = (data_ ? word(byte_size) : 0) + bytes_more;
    if (data_ && need_marks <= word(mark_capacity) && need_bytes <= word(byte_capacity)) return;
    // Offsets are 32 bits; a message is far smaller than that (ber::max_message_size).
    if (need_marks > UINT32_MAX / 2 || need_bytes > UINT32_MAX / 2) std::terminate();
    // A list filled once gets exactly what it asks for; one that keeps growing doubles.
    AttributeList bigger;
    if (!data_) {
      bigger.copy_into(*this, need_marks, need_bytes);
    } else {
      bigger.copy_into(*this, std::max<std::size_t>(need_marks, 2 * std::size_t{word(mark_capacity)}),
                       std::max<std::size_t>(need_bytes, 2 * std::size_t{word(byte_capacity)}));
    }
    *this = std::move(bigger);
  }

  // Allocates room for `mark_room` table entries and `byte_room` bytes and copies `from` into it.
  void copy_into(const AttributeList& from, std::size_t mark_room, std::size_t byte_room) {
    const std::size_t words = head_words + mark_room + (byte_room + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
    data_ = std::make_unique_for_overwrite<std::uint32_t[]>(words);
    std::fill_n(data_.get(), head_words, 0);
    word(mark_capacity) = static_cast<std::uint32_t>(mark_room);
    word(byte_capacity) = static_cast<std::uint32_t>(byte_room);
    if (from.data_) {
      std::copy_n(from.marks(), from.word(mark_size), marks());
      std::copy_n(from.bytes(), from.word(byte_size), bytes());
      for (Word w : {mark_size, byte_size, attributes, last_count}) word(w) = from.word(w);
    }
  }

  std::unique_ptr<std::uint32_t[]> data_;  // the bookkeeping, the table, then the bytes
};

// One entry as the server sent it: each attribute name, compared byte for byte, appears
// once in `attrs` and `bin_attrs` together, with the values of every element the server
// sent under that name. An attribute whose values are all valid UTF-8 is in `attrs`; an
// attribute with at least one other value is in `bin_attrs` with all its values.
// Attributes stand where their name first came, and values keep the server's order.
struct SearchEntry {
  std::string dn;
  AttributeList<std::string> attrs;
  AttributeList<Bytes> bin_attrs;

  friend bool operator==(const SearchEntry&, const SearchEntry&) = default;
};

}  // namespace ldapv3
