// Debug forms: the single-line and multi-line text forms of records, variants, lists,
// optional values and texts that log fields and DEBUG messages show.
//
// A type gets a debug form by providing, in its own namespace (found by ADL):
//
//   void debug_form(logging::DebugOut& out, const MyType& v) {
//     out.record("MyType").field("name", v.name).field("items", v.items).finish();
//   }
//
// so that every type states its fields once and both forms come from the same code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace logging {

class DebugOut;

// Built-in forms. Texts are quoted with escapes; numbers in decimal.
void debug_form(DebugOut& out, std::string_view v);
void debug_form(DebugOut& out, const std::string& v);
void debug_form(DebugOut& out, const char* v);
void debug_form(DebugOut& out, const std::filesystem::path& v);
void debug_form(DebugOut& out, bool v);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void debug_form(DebugOut& out, T v);
template <class T>
void debug_form(DebugOut& out, const std::optional<T>& v);
template <class T>
void debug_form(DebugOut& out, const std::vector<T>& v);

// The double-quoted form of a text: a backslash before '"' and '\\'; line feed, carriage
// return, tab and NUL as \n \r \t \0; other control characters (C0, DEL, C1) as \u{hex};
// bytes that are not valid UTF-8 as \xHH.
void append_quoted(std::string& out, std::string_view text);

// Writes values in the single-line form, or in the multi-line form where every field,
// element and variant content stands on its own line, four blanks deeper, ended by ",".
class DebugOut {
 public:
  DebugOut(std::string& out, bool multi_line) : out_(out), multi_line_(multi_line) {}

  bool multi_line() const { return multi_line_; }

  // Appends text as it is (a unit variant's name, a number's digits).
  void raw(std::string_view s) { out_.append(s); }

  template <class T>
  void value(const T& v) {
    debug_form(*this, v);
  }

  class Record {
   public:
    template <class T>
    Record& field(std::string_view name, const T& v) {
      out_.item(first_, " { ", ", ", " {\n", [&](DebugOut& o) {
        o.raw(name);
        o.raw(": ");
        debug_form(o, v);
      });
      first_ = false;
      return *this;
    }
    void finish() {
      if (!first_) out_.raw(out_.multi_line() ? "}" : " }");
    }

   private:
    friend class DebugOut;
    explicit Record(DebugOut& out) : out_(out) {}
    DebugOut& out_;
    bool first_ = true;
  };

  // A variant holding a value: Name(value).
  class Tuple {
   public:
    template <class T>
    Tuple& item(const T& v) {
      out_.item(first_, "(", ", ", "(\n", [&](DebugOut& o) { debug_form(o, v); });
      first_ = false;
      return *this;
    }
    void finish() {
      if (!first_) out_.raw(")");
    }

   private:
    friend class DebugOut;
    explicit Tuple(DebugOut& out) : out_(out) {}
    DebugOut& out_;
    bool first_ = true;
  };

  class List {
   public:
    template <class T>
    List& item(const T& v) {
      out_.item(first_, "", ", ", "\n", [&](DebugOut& o) { debug_form(o, v); });
      first_ = false;
      return *this;
    }
    void finish() { out_.raw("]"); }

   private:
    friend class DebugOut;
    explicit List(DebugOut& out) : out_(out) {}
    DebugOut& out_;
    bool first_ = true;
  };

  Record record(std::string_view type_name) {
    raw(type_name);
    return Record(*this);
  }
  Tuple variant(std::string_view name) {
    raw(name);
    return Tuple(*this);
  }
  List list() {
    raw("[");
    return List(*this);
  }

 private:
  // One field, element or variant content. Single-line: the separator, then the item.
  // Multi-line: the opener after the first, then the item on its own line, four blanks
  // deeper (every line break inside it too), ended by ",".
  template <class Write>
  void item(bool first, std::string_view single_first, std::string_view single_next,
            std::string_view multi_open, Write&& write) {
    if (!multi_line_) {
      out_.append(first ? single_first : single_next);
      write(*this);
      return;
    }
    if (first) out_.append(multi_open);
    std::string inner;
    DebugOut nested(inner, true);
    write(nested);
    out_.append("    ");
    for (char c : inner) {
      out_.push_back(c);
      if (c == '\n') out_.append("    ");
    }
    out_.append(",\n");
  }

  std::string& out_;
  bool multi_line_;
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void debug_form(DebugOut& out, T v) {
  out.raw(std::to_string(v));
}

template <class T>
void debug_form(DebugOut& out, const std::optional<T>& v) {
  if (!v) {
    out.raw("None");
    return;
  }
  out.variant("Some").item(*v).finish();
}

template <class T>
void debug_form(DebugOut& out, const std::vector<T>& v) {
  auto list = out.list();
  for (const auto& e : v) list.item(e);
  list.finish();
}

// The single-line debug form of a value.
template <class T>
std::string debug_string(const T& v) {
  std::string s;
  DebugOut out(s, false);
  debug_form(out, v);
  return s;
}

// The multi-line debug form of a value.
template <class T>
std::string debug_pretty(const T& v) {
  std::string s;
  DebugOut out(s, true);
  debug_form(out, v);
  return s;
}

}  // namespace logging
