#include "app/settings_decode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "base/near_name.h"
#include "base/secret.h"
#include "base/text.h"

namespace brivane {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kJsonSpace = " \t\r\n";
constexpr const char* kObjectExample = "{\"uri\": \"vcenter.example.com\"}";
// A key longer than this is shown cut: it is a mistake, not a name to read whole.
constexpr std::size_t kLongestKeyShown = 100;

// The key folded for a comparison without regard to case: ASCII letters in lower case, and the
// two non-ASCII letters whose case partners are ASCII (KELVIN SIGN, LATIN SMALL LETTER LONG S)
// as those partners. Any other non-ASCII byte stays as it is and so matches no setting.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      folded += 's';
      i += 1;
    } else {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
  }
  return folded;
}

const SettingsMember* findMember(std::string_view key) {
  for (const auto& member : kSettingsMembers) {
    if (member.name == key) return &member;
  }
  const std::string folded = foldKey(key);
  for (const auto& member : kSettingsMembers) {
    if (foldKey(member.name) == folded) return &member;
  }
  return nullptr;
}

// A pointer into the text that notes how far the parser has read, so that each of its events can
// be placed in the file.
class TrackedChar {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChar(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  TrackedChar& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChar& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

enum class Kind { Text, Null, Number, True, False, Object, Array };

// The file's first value as far as the settings care: its kind, and the members of the top-level
// object, every occurrence in the order written, each with the offset where its value starts.
class SettingsDocument final : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Item {
    std::string key;
    Kind kind;
    Secret text;  // may be a password
    std::size_t at;
  };

  SettingsDocument(std::string_view content, const char* const* reached) : content_(content), reached_(reached) {}

  std::optional<Kind> top;
  std::size_t top_at = 0;
  std::vector<Item> items;
  // Where and why the parser stopped, when it did.
  std::optional<std::size_t> failed_at;
  std::string failure_what;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool value_read) override { return value(value_read ? Kind::True : Kind::False); }
  bool number_integer(number_integer_t) override { return value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Number); }
  bool string(string_t& text) override { return value(Kind::Text, text); }
  bool binary(binary_t&) override { return value(Kind::Null); }  // never in JSON text
  bool start_object(std::size_t) override {
    value(Kind::Object);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      after_key_ = offsetReached();
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::Array);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser counts the byte it stopped at among those read: the end of a token it did not
    // expect there, which is shown from its start, or the byte it could not read.
    const std::size_t last = std::min(position > 0 ? position - 1 : 0, content_.size());
    failure_what = e.what();  // may quote a password: read for its fixed words only
    const std::string_view words = std::string_view(failure_what).substr(0, failure_what.find("; last read: "));
    failed_at = words.find(" - unexpected ") != std::string_view::npos ? tokenStart(last) : last;
    return false;
  }

 private:
  std::size_t offsetReached() const { return static_cast<std::size_t>(*reached_ - content_.data()); }

  // The start of the whole token that ends at last: a text's opening quote (the nearest quote
  // before it that no backslash escapes), a number's or a word's first character, or the one
  // character of the others.
  std::size_t tokenStart(std::size_t last) const {
    if (last >= content_.size()) return content_.size();
    auto wordChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    std::size_t start = last;
    if (content_[last] == '"') {
      while (start > 0) {
        --start;
        std::size_t backslashes = 0;
        while (backslashes < start && content_[start - 1 - backslashes] == '\\') ++backslashes;
        if (content_[start] == '"' && backslashes % 2 == 0) break;
      }
    } else if (wordChar(content_[last])) {
      while (start > 0 && wordChar(content_[start - 1])) --start;
    }
    return start;
  }

  bool value(Kind kind, const std::string& text = {}) {
    if (depth_ == 0) {
      top = kind;
      top_at = std::min(content_.find_first_not_of(kJsonSpace, content_.starts_with(kByteOrderMark) ? 3 : 0),
                        content_.size());
    } else if (depth_ == 1 && top == Kind::Object) {
      // After the key, its ":" and white space about it, which the parser has checked.
      std::size_t at = std::min(content_.find_first_not_of(kJsonSpace, after_key_), content_.size());
      if (at < content_.size() && content_[at] == ':')
        at = std::min(content_.find_first_not_of(kJsonSpace, at + 1), content_.size());
      items.push_back(Item{key_, kind, text, at});
    }
    return true;
  }

  std::string_view content_;
  const char* const* reached_;
  int depth_ = 0;
  std::string key_;
  std::size_t after_key_ = 0;
};

// "<file> line L, column C: " for a byte offset: the column in characters, from the line's start
// (after a byte order mark on the first line).
std::string placeOf(std::string_view file, std::string_view content, std::size_t offset) {
  offset = std::min(offset, content.size());
  std::size_t line = 1;
  std::size_t line_start = content.starts_with(kByteOrderMark) && offset >= kByteOrderMark.size() ? 3 : 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (content[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(content[i]) & 0xC0) != 0x80) ++column;  // not a continuation byte
  }
  return EscapeControlCharacters(file) + " line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// What the parser expected where it stopped, in the administrator's words, from the fixed words of
// its message alone: what it quotes after "last read" may be part of a password.
std::string parseProblem(std::string_view what) {
  constexpr std::string_view kSyntax = "syntax error while parsing ";
  constexpr std::string_view kUnexpected = "unexpected ";
  const auto syntax = what.find(kSyntax);
  if (syntax == std::string_view::npos)
    return what.find("number overflow") != std::string_view::npos ? "a number too large to read" : "unreadable";
  std::string_view rest = what.substr(syntax + kSyntax.size());
  const auto dash = rest.find(" - ");
  if (dash == std::string_view::npos) return "unreadable";
  const std::string_view context = rest.substr(0, dash);
  std::string_view problem = rest.substr(dash + 3);
  if (!problem.starts_with(kUnexpected)) {
    // The reader's own words about a token it could not read.
    problem = problem.substr(0, problem.find("; last read: "));
    if (problem == "invalid literal") return "a word that is not true, false or null: text goes in double quotes";
    if (problem == "invalid string: missing closing quote") return "text without its closing double quote";
    if (problem.starts_with("invalid string: control character U+000A") ||
        problem.starts_with("invalid string: control character U+000D"))
      return "text runs to the end of the line without its closing double quote";
    return std::string(problem);
  }
  problem.remove_prefix(kUnexpected.size());
  const std::string_view found = problem.substr(0, problem.find("; expected "));
  std::string expected;
  if (context == "object key")
    expected = found == "'}'" ? "a member name after \",\"" : "a member name in double quotes";
  else if (context == "object separator")
    expected = "\":\" after the member name";
  else if (context == "object")
    expected = "\",\" or \"}\" after the member's value";
  else if (context == "array")
    expected = "\",\" or \"]\" after the value";
  else
    expected = "a value";
  if (found == "end of input") return "the file ends early: expected " + expected;
  return "expected " + expected;
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Null:
      return "null";
    case Kind::Number:
      return "a number";
    case Kind::True:
      return "true";
    case Kind::False:
      return "false";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
  }
  return "a value";
}

// The number as written at offset: "2.10", where the parser's value would be 2.1.
std::string_view numberAt(std::string_view content, std::size_t offset) {
  std::string_view rest = content.substr(std::min(offset, content.size()));
  return rest.substr(0, std::min(rest.find_first_not_of("0123456789+-.eE"), rest.size()));
}

// A member's value that is no text: what it must be and what was found, quoting the number
// found (written in quotes, it is the text meant) unless the member holds a secret.
std::string notText(const SettingsDocument::Item& item, const SettingsMember& member, std::string_view content) {
  std::string text = Quote(item.key) + " must be text in double quotes";
  if (item.kind == Kind::Number && !member.secret) {
    const std::string_view number = numberAt(content, item.at);
    return text + ", such as \"" + std::string(number) + "\"; found the number " + std::string(number);
  }
  return text + "; found " + std::string(kindName(item.kind));
}

std::string shownKey(std::string_view key) {
  if (key.size() <= kLongestKeyShown) return Quote(key);
  std::size_t cut = kLongestKeyShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;  // a character's start
  return Quote(key.substr(0, cut)) + "...";
}

}  // namespace

Result<SettingsFileNotes> DecodeSettingsFile(std::string_view content, Settings& conf, std::string_view file) {
  const char* reached = content.data();
  SettingsDocument document(content, &reached);
  // Not strict: the first value is read and anything after it is not looked at.
  const bool parsed = nlohmann::json::sax_parse(TrackedChar(content.data(), &reached),
                                                TrackedChar(content.data() + content.size(), &reached), &document,
                                                nlohmann::json::input_format_t::json, false);

  // What came before the first mistake is applied, for the caller's warnings only.
  SettingsFileNotes notes;
  std::optional<Error> wrong_kind;
  for (const auto& item : document.items) {
    const SettingsMember* member = findMember(item.key);
    if (member == nullptr) {
      if (std::find(notes.unknown_members.begin(), notes.unknown_members.end(), item.key) ==
          notes.unknown_members.end())
        notes.unknown_members.push_back(item.key);
      continue;
    }
    if (item.kind == Kind::Null) continue;
    if (item.kind != Kind::Text) {
      wrong_kind = Error{placeOf(file, content, item.at) + notText(item, *member, content), ErrorKind::Settings};
      break;
    }
    if (member->keeps_default && item.text.empty()) continue;
    member->Assign(conf, item.text.Reveal());
  }

  if (!parsed || document.failed_at) {
    std::string_view rest = content.substr(content.starts_with(kByteOrderMark) ? 3 : 0);
    if (rest.find_first_not_of(kJsonSpace) == std::string_view::npos)
      return Fail(
          ErrorKind::Settings,
          placeOf(file, content, 0) + "the file is empty: it must hold one JSON object, such as " + kObjectExample);
    return Fail(ErrorKind::Settings, placeOf(file, content, document.failed_at.value_or(content.size())) +
                                         "not valid JSON: " + parseProblem(document.failure_what));
  }
  if (document.top == Kind::Null) return notes;
  if (document.top != Kind::Object) {
    std::string found(kindName(document.top.value_or(Kind::Null)));
    if (found == "text") found = "text in double quotes";
    return Fail(ErrorKind::Settings, placeOf(file, content, document.top_at) +
                                         "the settings must be one JSON object, such as " + kObjectExample +
                                         "; found " + found);
  }
  if (wrong_kind) return Fail(std::move(*wrong_kind));
  return notes;
}

std::string UnknownMemberWarning(std::string_view file, std::string_view member) {
  std::vector<std::string_view> names;
  for (const auto& known : kSettingsMembers) names.push_back(known.name);
  std::string text = EscapeControlCharacters(file) + ": unknown member " + shownKey(member) + " ignored";
  if (auto closest = ClosestName(member, names)) return text + "; did you mean " + Quote(*closest) + "?";
  return text + "; the members are " + JoinText(names, ", ");
}

}  // namespace brivane
