#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/lexical.h"
#include "base/json/value.h"
#include "base/result.h"

namespace qv::json {

// The text is not JSON.
inline constexpr ErrorKind kErrSyntax{"invalid JSON"};
// The text is JSON, but a value does not fit the place it is read into.
inline constexpr ErrorKind kErrWrongType{"wrong JSON type"};
// A first value was asked of blank text.
inline constexpr ErrorKind kErrNoValue{"EOF"};

// Whether a dynamic value keeps the source's order of keys and spelling of numbers.
enum class Spelling : uint8_t { kNormalize, kKeep };

// A pull parser: the caller says what it expects next, and what it does not want is checked and
// skipped without being built. Errors are kept for Finish; after a syntax error every call returns
// at once, so loops end by themselves. Most callers want Decode.
class Reader {
 public:
  // Bounds the recursion, so that no input can overflow a thread's stack.
  static constexpr int kMaxDepth = 1000;

  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The type of the next value, which is left unread. Null also where none can begin, which is a
  // syntax error.
  Type PeekType();
  // Where the next value begins, once PeekType has looked; the end of the text after an error.
  const char* Position() const { return pos_; }

  // Consumes the next value if it is null.
  bool TakeNull();

  // Each consumes one value, and gives nothing when that is null or does not fit.
  std::optional<bool> ReadBool();
  std::optional<int64_t> ReadInt(int64_t min, int64_t max);
  std::optional<uint64_t> ReadUint(uint64_t max);
  std::optional<double> ReadDouble();
  std::optional<Time> ReadTime();
  // Valid UTF-8, with U+FFFD for a bad byte or a lone surrogate. Lasts until the next call.
  std::optional<std::string_view> ReadString();

  Value ReadValue(Spelling spelling);
  // Consumes one value and returns its source text.
  std::string_view Skip();

  // if (reader.EnterArray()) while (reader.NextItem()) { consume one value }
  bool EnterArray();
  bool NextItem();
  // if (reader.EnterObject()) while (auto key = reader.NextKey()) { consume one value }
  bool EnterObject();
  std::optional<std::string_view> NextKey();

  // A record is read by naming its fields between BeginRecord and ReadRecord.
  using ReadField = void (*)(Reader&, void* target);
  size_t BeginRecord() const { return fields_.size(); }
  void AddField(std::string_view name, void* target, ReadField read);
  void ReadRecord(size_t first_field);

  // Notes that the value just read was unacceptable. Reading goes on; the first reason is kept.
  void Reject(std::string_view reason);

  // The error so far.
  Status Outcome() const;
  // Outcome, once it is checked that only white space is left.
  Status Finish();
  // The place in the text of the syntax error, if there was one.
  const char* StoppedAt() const { return stopped_at_; }

 private:
  struct Field {
    std::string_view Name;
    void* Target;
    ReadField Read;
  };

  // NUL at the end of the text, which no rule accepts. Compact JSON has no white space between
  // tokens, so the usual case is answered here and the loop over white space is called only for it.
  char PeekChar() {
    if (pos_ != end_ && !internal::IsSpace(*pos_)) return *pos_;
    return SkipSpace();
  }
  char SkipSpace();
  bool Expect(Type type);
  void Enter();
  bool Next(char close, std::string_view context);
  const Field* FindField(size_t first_field, std::string_view key) const;

  void ScanWord(std::string_view word);
  bool ScanBool();
  std::string_view ScanNumber();
  void ScanDigits(std::string_view context);
  std::string_view ScanString();
  void ScanEscape();
  std::string_view Unescape(std::string_view source);
  Value NumberValue(Spelling spelling);
  void SyntaxError(std::string_view context);
  void Abort(std::string message);

  const char* pos_;
  const char* end_;
  const char* stopped_at_ = nullptr;
  int depth_ = 0;
  bool at_first_ = false;  // Nothing has been read yet of the innermost array or object.
  std::string scratch_;
  std::vector<Field> fields_;  // Of all the records being read, the innermost last.
  std::string syntax_error_;
  std::string rejection_;
  std::string rejected_path_;
};

// The text that a string literal stands for, by the rules of Reader::ReadString. The literal, quotes
// included, is one that a Reader has accepted, such as the source of a member that it skipped.
std::string Unquote(std::string_view literal);

}  // namespace qv::json
