/*
 * Records one error per call: a code with its module and line, up to four bounded UTF-16 insertion
 * texts or one literal text, and a trace of at most 50 sites. Recording an error clears the trace
 * and the texts, so texts are set after it. Describe turns the record into a message: a literal is
 * copied, otherwise the code's message is fetched by its HRESULT form and the texts replace
 * %1..%4. Text that does not fit is cut rather than failing.
 */
#include "base/CallContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/EngineCodes.h"
#include "base/TErrorMessage.h"
#include "platform/Utf.h"
#include "platform/WinError.h"

namespace bueng {
namespace {

// These are 259 and 499 units: each buffer keeps one unit for its terminator.
constexpr size_t kTextMax = kContextTextUnits - 1;
constexpr size_t kLiteralMax = kContextLiteralUnits - 1;

// Units of a UTF-16 text cut to at most `max` units without splitting a surrogate pair.
size_t CutLength(const char16_t* text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  // A high surrogate left last would lose its partner; with max 259 and unit 258 a high surrogate,
  // 258 units are kept.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

// Bounded append onto a terminated buffer; returns false when the text did not fit whole.
bool Append(char16_t* buf, size_t capacity, size_t& len, std::u16string_view text) {
  bool whole = true;
  for (char16_t c : text) {
    // Stops while one unit is still left for the terminator; len must start below capacity.
    if (len + 1 >= capacity) {
      whole = false;
      break;
    }
    buf[len++] = c;
  }
  buf[len] = 0;
  return whole;
}

void AppendAscii(char16_t* buf, size_t capacity, size_t& len, const char* text) {
  std::u16string wide;
  // Each byte becomes one unit, so only ASCII text reads right.
  for (const char* p = text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
  Append(buf, capacity, len, wide);
}

}  // namespace

CodeFamily ClassifyCode(uint32_t h) {
  // HresultOf(0x2000006B) is 0xA007006B: facility 7, bit 29 set, low word 107, so Engine.
  // HresultOf(3) is 0x80070003, with bit 29 clear, so Windows.
  const uint32_t facility = (h >> 16) & 0x1FFF;
  const bool bit29 = (h & 0x20000000u) != 0;
  if (facility == 7) {
    if (!bit29) return CodeFamily::Windows;
    return (h & 0xFFFF) <= 11999 ? CodeFamily::Engine : CodeFamily::Undefined;
  }
  return bit29 ? CodeFamily::Undefined : CodeFamily::OtherHresult;
}

char FamilyLetter(CodeFamily family) {
  switch (family) {
    case CodeFamily::Engine:
      return 'A';
    case CodeFamily::Windows:
      return 'W';
    case CodeFamily::OtherHresult:
      return 'H';
    case CodeFamily::Undefined:
      break;
  }
  return 'U';
}

uint32_t HresultOf(uint32_t code) {
  return code == 0 ? 0 : (code & 0x2000FFFFu) | 0x80070000u;
}

uint32_t NormalizeReturnCode(uint32_t code) {
  if (code == 0) return 0;
  // A Windows code 3 is handed on as the engine's path-not-found code; other codes pass unchanged.
  if ((code & 0x20000000u) == 0) return code == 3 ? code::kPathNotFound : code;
  // Engine codes, listed or not, reach the host unchanged.
  return code;
}

bool IsDiskFailure(uint32_t code) {
  if (code == code::kReadFailed || code == code::kWriteFailed) return true;
  // Any other nonzero code outside the Engine family counts, except a missing file or folder.
  return code != 0 && ClassifyCode(HresultOf(code)) != CodeFamily::Engine &&
         code != win::kFileNotFound && code != win::kPathNotFound;
}

void CallContext::Init() {
  kind_ = kFresh;
  hresult_ = 0;
  code_ = 0;
  line_ = 0;
  module_ = nullptr;
  traceCount_ = 0;
  trace_[0] = {nullptr, 0};
  ClearTexts();
  literal_[0] = 0;
}

void CallContext::ClearTexts() {
  for (auto& t : texts_) t[0] = 0;
}

uint32_t CallContext::SetError(const char* module, int line, uint32_t code) {
  hresult_ = HresultOf(code);
  code_ = code;
  line_ = line;
  module_ = module;
  traceCount_ = 0;
  kind_ = kRecorded;
  // The literal text is left as it is; only Init clears it.
  ClearTexts();
  return code_;
}

uint32_t CallContext::SetErrorText(const char* module, int line, uint32_t code,
                                   const char16_t* text) {
  (void)SetError(module, line, code);
  kind_ = kLiteral;
  size_t len = 0;
  // The text is cut to 499 units at most, never between a surrogate pair; a null text leaves an
  // empty literal.
  if (text) len = CutLength(text, WLen(text, kLiteralMax + 1), kLiteralMax);
  if (len) std::memcpy(literal_, text, len * sizeof(char16_t));
  literal_[len] = 0;
  return code_;
}

uint32_t CallContext::SetErrorTextAnsi(const char* module, int line, uint32_t code,
                                       const char* text) {
  if (!text) return SetErrorText(module, line, code, nullptr);
  const size_t n = std::strlen(text);
  // A length this large is treated as no text.
  if (n + 1 > 0x3FFFFFFF) return SetErrorText(module, line, code, nullptr);
  // The literal holds 499 units; more input than four bytes a unit cannot matter.
  const std::u16string wide = Utf8ToUtf16(std::string_view(text, std::min(n, kLiteralMax * 4)));
  return SetErrorText(module, line, code, wide.c_str());
}

uint32_t CallContext::AddTrace(const char* module, int line) {
  // Sites past the 50th are dropped, yet the code is still returned, so BU_TRY can return it.
  if (traceCount_ < kContextTraceEntries) trace_[traceCount_++] = {module, line};
  return code_;
}

void CallContext::StoreText(int n, const char16_t* text, size_t len) {
  // Numbers outside 1..4 are ignored; this is what limits SetTextInt to four texts.
  if (n < 1 || n > 4) return;
  len = CutLength(text, len, kTextMax);
  if (len) std::memcpy(texts_[n - 1], text, len * sizeof(char16_t));
  texts_[n - 1][len] = 0;
}

void CallContext::StoreAscii(int n, const char* text) {
  char16_t wide[kContextTextUnits];
  size_t len = 0;
  // Bytes are widened one to one, and at most 259 are taken.
  for (; text[len] && len < kTextMax; ++len) wide[len] = static_cast<unsigned char>(text[len]);
  StoreText(n, wide, len);
}

void CallContext::SetText(int n, const char* utf8) {
  if (n != 1 && n != 2) return;
  if (!utf8) return StoreAscii(n, "NULL");
  // Four bytes per unit are enough to cover the 259 units that are kept.
  const size_t n8 = strnlen(utf8, kTextMax * 4);
  const std::u16string wide = Utf8ToUtf16(std::string_view(utf8, n8));
  StoreText(n, wide.data(), wide.size());
}

void CallContext::SetText(int n, const char16_t* wide) {
  if (n != 1 && n != 2) return;
  if (!wide) return StoreAscii(n, "NULL");
  StoreText(n, wide, WLen(wide, kTextMax + 1));
}

void CallContext::SetTextInt(int n, int32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", value);
  StoreAscii(n, digits);
}

void CallContext::SetTextUInt(int n, uint32_t value) {
  if (n != 1 && n != 2) return;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", value);
  StoreAscii(n, digits);
}

void CallContext::SetText64(int64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  // This is always text 1, whatever position FailWithTexts gives it.
  StoreAscii(1, digits);
}

void CallContext::SetTextChar(int n, char16_t ch) {
  if (n != 1 && n != 2) return;
  StoreText(n, &ch, 1);
}

void CallContext::Describe(char16_t* buf, size_t capacity, bool appendHelp) {
  if (!buf || capacity == 0) return;
  buf[0] = 0;
  if (code_ == 0) return;
  if (kind_ == kLiteral) {
    // The literal form skips the letter, the code message and the texts, and is cut to fit the
    // buffer.
    const size_t len = CutLength(literal_, WLen(literal_), capacity - 1);
    std::memcpy(buf, literal_, len * sizeof(char16_t));
    buf[len] = 0;
    return;
  }
  size_t len = 0;
  if (capacity < 2) return;
  buf[len++] = u'L';
  buf[len] = 0;

  // A code with its top bit set is reported as kFailingHresult, with the original code shown as
  // signed decimal in text 1. This rewrites code_, hresult_ and text 1, so a later Describe or
  // GetCode sees the replacement.
  if (code_ & 0x80000000u) {
    SetTextInt(1, static_cast<int32_t>(code_));
    code_ = code::kFailingHresult;
    hresult_ = 0xA0070006u;
  } else if ((hresult_ & 0x80000000u) == 0) {
    SetTextUInt(1, hresult_);
    code_ = code::kNoHresultForm;
    hresult_ = 0xA0070007u;
  }

  std::u16string message(capacity, u'\0');
  // The message is fetched by HRESULT form into capacity units and then trimmed at its terminator.
  FormatCodeMessage(message.data(), capacity - 1, hresult_);
  message.resize(WLen(message.c_str()));
  // A fresh context that holds a literal keeps the message up to its first colon and adds the
  // literal after ": ".
  if (kind_ == kFresh && literal_[0] != 0) {
    const size_t colon = message.find(u':');
    if (colon != std::u16string::npos) message.resize(colon);
    message += u": ";
    message += literal_;
  }

  // Texts whose marker the message lacks are appended in parentheses.
  const size_t room = capacity - 1;
  for (int n = 1; n <= 4; ++n) {
    if (texts_[n - 1][0] == 0) continue;
    const std::u16string marker = {u'%', static_cast<char16_t>(u'0' + n)};
    if (message.find(marker) != std::u16string::npos) continue;
    const std::u16string suffix = u" (" + marker + u")";
    // A suffix that would leave no room is skipped.
    if (message.size() + suffix.size() < room) message += suffix;
  }
  // Markers are replaced by their texts in one pass: an inserted text is never scanned again, so
  // a "%2" inside text 1 shows as written. A text that would not leave the message within its
  // room keeps its marker.
  std::u16string expanded;
  expanded.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == u'%' && i + 1 < message.size() && message[i + 1] >= u'1' &&
        message[i + 1] <= u'4') {
      const std::u16string_view value(texts_[message[i + 1] - u'1']);
      // Message "x %1 y" with text 1 "abc" gives "x abc y"; the check also counts the rest of the
      // message still to copy.
      if (expanded.size() + value.size() + (message.size() - i - 2) < room) {
        expanded += value;
        ++i;
        continue;
      }
    }
    expanded += message[i];
  }
  message = std::move(expanded);
  Append(buf, capacity, len, message);
  if (appendHelp) {
    Append(buf, capacity, len, u"\n\n");
    char16_t help[8];
    CodeHelp(help, 8, hresult_);
    Append(buf, capacity, len, help);
  }
}

void CallContext::DescribeWithSite(char16_t* buf, size_t capacity, bool appendSite) {
  Describe(buf, capacity, false);
  if (!buf || capacity == 0 || code_ == 0 || !appendSite) return;
  size_t len = WLen(buf, capacity);
  // The site is added after whatever Describe wrote, and only when a unit remains beyond the
  // terminator.
  if (len + 1 >= capacity) return;
  char site[128];
  // A null module prints as an empty tag, such as " [-42]"; Append cuts the tag if it does not
  // fit.
  std::snprintf(site, sizeof site, " [%s-%d]", module_ ? module_ : "", line_);
  AppendAscii(buf, capacity, len, site);
}

}  // namespace bueng
