// The per-call error context: one recorded error (code, site, four insertion texts, a literal
// text) and the trace of the sites through which it travelled back up. A fixed-size value that
// lives on the stack, owns no heap memory and is confined to one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace bueng {

inline constexpr int kContextTextUnits = 260;     // per insertion text, with terminator
inline constexpr int kContextLiteralUnits = 500;  // literal text, with terminator
inline constexpr int kContextTraceEntries = 50;

enum class CodeFamily { Engine, Windows, OtherHresult, Undefined };

// Sorts an HRESULT-form value into the family whose letter begins its message.
CodeFamily ClassifyCode(uint32_t hresult);
// The letter of a family: "A", "W", "H" or "U".
char FamilyLetter(CodeFamily family);
// HRESULT form of a code: 0 for 0, else (code & 0x2000FFFF) | 0x80070000.
uint32_t HresultOf(uint32_t code);
// The code an interface operation hands to the host.
uint32_t NormalizeReturnCode(uint32_t code);
// True for a failure of the disk or the system while a file was read or written (a read or write
// that failed, or a Windows code other than a missing file or folder): the file itself may be
// whole, so it must not be taken for damaged or absent.
bool IsDiskFailure(uint32_t code);

class CallContext {
 public:
  enum Kind : int32_t { kRecorded = 0, kLiteral = 1, kFresh = 2 };
  struct TraceEntry {
    const char* module;
    int32_t line;
  };

  CallContext() { Init(); }

  void Init();
  void ClearError() {
    hresult_ = 0;
    code_ = 0;
  }
  [[nodiscard]] uint32_t SetError(const char* module, int line, uint32_t code);
  [[nodiscard]] uint32_t SetErrorText(const char* module, int line, uint32_t code,
                                      const char16_t* text);
  [[nodiscard]] uint32_t SetErrorTextAnsi(const char* module, int line, uint32_t code,
                                          const char* text);
  // Appends a trace entry (when fewer than 50 are used) and returns the current code.
  [[nodiscard]] uint32_t AddTrace(const char* module, int line);

  // Text n is 1..4. UTF-8 and wide texts (a null pointer reads "NULL"), unsigned numbers and
  // characters are offered by texts 1 and 2, 64-bit numbers by text 1, signed 32-bit numbers by
  // all four; a form that a text does not offer leaves it unchanged.
  void SetText(int n, const char* utf8);
  void SetText(int n, const char16_t* wide);
  void SetTextInt(int n, int32_t value);
  void SetTextUInt(int n, uint32_t value);
  void SetText64(int64_t value);
  void SetTextChar(int n, char16_t ch);

  uint32_t GetCode() const { return code_; }
  uint32_t GetReturnCode() const { return NormalizeReturnCode(code_); }
  bool Failed() const { return code_ != 0; }

  // Message text of the recorded error into buf (capacity in units, terminated).
  void Describe(char16_t* buf, size_t capacity, bool appendHelp);
  // Describe without help, then " [module-line]" when appendSite is set and room is left.
  void DescribeWithSite(char16_t* buf, size_t capacity, bool appendSite);

  int32_t kind() const { return kind_; }
  uint32_t hresult() const { return hresult_; }
  int32_t line() const { return line_; }
  const char* module() const { return module_; }
  const char16_t* text(int n) const { return texts_[n - 1]; }
  int traceCount() const { return traceCount_; }
  TraceEntry trace(int i) const { return trace_[i]; }
  const char16_t* literalText() const { return literal_; }

 private:
  void ClearTexts();
  void StoreText(int n, const char16_t* text, size_t len);
  void StoreAscii(int n, const char* text);

  int32_t kind_;
  uint32_t hresult_;
  uint32_t code_;
  int32_t line_;
  const char* module_;
  char16_t texts_[4][kContextTextUnits];
  TraceEntry trace_[kContextTraceEntries];
  int32_t traceCount_;
  char16_t literal_[kContextLiteralUnits];
};

}  // namespace bueng

namespace bueng {

// Leaves an insertion text of FailWithTexts as it is (the texts are positional).
struct NoText {};

namespace detail {
inline void PutText(CallContext&, int, NoText) {}
inline void PutText(CallContext& ctx, int n, const char* v) {
  ctx.SetText(n, v);
}
inline void PutText(CallContext& ctx, int n, const char16_t* v) {
  ctx.SetText(n, v);
}
inline void PutText(CallContext& ctx, int n, const std::string& v) {
  ctx.SetText(n, v.c_str());
}
inline void PutText(CallContext& ctx, int n, const std::u16string& v) {
  ctx.SetText(n, v.c_str());
}
inline void PutText(CallContext& ctx, int n, std::u16string_view v) {
  ctx.SetText(n, std::u16string(v).c_str());
}
inline void PutText(CallContext& ctx, int n, char16_t v) {
  ctx.SetTextChar(n, v);
}
template <typename T>
requires std::is_integral_v<T>
void PutText(CallContext& ctx, int n, T v) {
  if constexpr (sizeof(T) > 4) {
    ctx.SetText64(static_cast<int64_t>(v));
  } else if constexpr (std::is_signed_v<T>) {
    ctx.SetTextInt(n, static_cast<int32_t>(v));
  } else {
    ctx.SetTextUInt(n, static_cast<uint32_t>(v));
  }
}
}  // namespace detail

// Records an error and then its insertion texts, in order from text 1 (recording an error clears
// the texts, so they are set after it). Returns the code.
template <typename... Texts>
[[nodiscard]] uint32_t FailWithTexts(CallContext& ctx, const char* module, int line, uint32_t code,
                                     const Texts&... texts) {
  (void)ctx.SetError(module, line, code);
  int n = 0;
  ((++n, detail::PutText(ctx, n, texts)), ...);
  return ctx.GetCode();
}

}  // namespace bueng

// Failure-site helpers: each source file defines `static constexpr const char kModule[]` with its
// module tag; these record that tag and the source line.
#define BU_FAIL(ctx, code) ((ctx).SetError(kModule, __LINE__, (code)))
// Records an error with insertion texts 1, 2, ... (NoText{} skips one).
#define BU_FAIL_TEXTS(ctx, code, ...) \
  (::bueng::FailWithTexts((ctx), kModule, __LINE__, (code), __VA_ARGS__))
#define BU_TRACE(ctx) ((ctx).AddTrace(kModule, __LINE__))
// A callee failed: add this site to the trace and return its code.
#define BU_TRY(ctx, expr)                                      \
  do {                                                         \
    if ((expr) != 0) return (ctx).AddTrace(kModule, __LINE__); \
  } while (0)
