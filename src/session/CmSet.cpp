/*
 * Reads a connection settings record from the registry into a newly allocated holder, and checks
 * the type of a record a caller hands in. The local Reader wraps each registry read and first
 * records the key and value it is about to read, so Fail can attach the last ones tried as error
 * texts. ReadConnectionSettings reads the values in a fixed order and stops at the first failure,
 * returning the code already set on the context.
 */
#include "session/CmSet.h"

#include <cstring>
#include <new>

#include "base/EngineCodes.h"
#include "session/TransportState.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

static constexpr const char kModule[] = "CmSet";

namespace {

// Reads one value of the record, remembering which for the error texts.
class Reader {
 public:
  explicit Reader(ConnectionSettingsHolder& h) : h_(h) {}

  // Sets the settings error and attaches the key and value from the latest At call as texts 1 and
  // 2.
  uint32_t Fail(CallContext& ctx, int line) {
    (void)ctx.SetError(kModule, line, code::kBadConnectionSetting);
    ctx.SetText(1, h_.lastKey.c_str());
    ctx.SetText(2, h_.lastValue.c_str());
    return ctx.GetCode();
  }
  void At(const char16_t* key, const char16_t* value) {
    h_.lastKey = key;
    h_.lastValue = value;
  }
  // `bytes` is taken by value, so the size RegReadString writes back stays local to this call.
  bool String(const char16_t* key, const char16_t* value, char16_t* buffer, uint32_t bytes) {
    At(key, value);
    return RegReadString(key, value, buffer, &bytes);
  }
  bool Dword(const char16_t* key, const char16_t* value, uint32_t* out) {
    At(key, value);
    return RegReadDword(key, value, out);
  }
  // A binary value of exactly `bytes` bytes.
  bool Exact(const char16_t* key, const char16_t* value, uint8_t* buffer, uint32_t bytes) {
    At(key, value);
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size, so a value of any other size
    // fails before the buffer is touched.
    if (!RegReadBinary(key, value, nullptr, &size) || size != bytes) return false;
    return RegReadBinary(key, value, buffer, &size);
  }

 private:
  ConnectionSettingsHolder& h_;
};

}  // namespace

uint32_t ReadConnectionSettings(CallContext& ctx, std::unique_ptr<ConnectionSettingsHolder>& out) {
  // With nothrow new, a failed allocation leaves `out` null instead of throwing.
  out.reset(new (std::nothrow) ConnectionSettingsHolder());
  if (out == nullptr) return BU_FAIL(ctx, code::kOutOfMemory);
  ConnectionSettings& s = out->settings;
  Reader r(*out);
  using namespace regkey;

  if (!r.Dword(kConnection, kConnectionType, &s.connectionType)) return r.Fail(ctx, __LINE__);
  // A type that was read but is neither dial-up nor direct also fails, with the type value as text
  // 3.
  if (s.connectionType != kConnectionDialUp && s.connectionType != kConnectionDirect) {
    (void)r.Fail(ctx, __LINE__);
    ctx.SetTextInt(3, static_cast<int32_t>(s.connectionType));
    return ctx.GetCode();
  }
  if (s.connectionType == kConnectionDialUp &&
      !r.String(kConnection, kRasConnection, s.rasConnection, kRasConnectionBytes)) {
    return r.Fail(ctx, __LINE__);
  }
  if (!r.String(kConnection, kRedirName, s.redirName, kRedirNameBytes)) {
    return r.Fail(ctx, __LINE__);
  }
  uint32_t enableSsl = 0;
  // Read without the Reader, so a missing EnableSSL is no failure and the recorded key stays the
  // one read last.
  if (RegReadDword(kConnection, kEnableSSL, &enableSsl) && enableSsl != 0) {
    BU_TRY(ctx, EnableTls(ctx));
  }
  uint32_t port = 0;
  if (!r.Dword(kConnection, kRedirPort, &port)) return r.Fail(ctx, __LINE__);
  // Only the low 16 bits are kept: 0x10050 becomes 0x0050, which is port 80.
  s.redirPort = static_cast<uint16_t>(port & 0xFFFF);

  if (!r.String(kRoot, kBaseDirectory, s.baseDirectory, kDirectoryBytes)) {
    return r.Fail(ctx, __LINE__);
  }
  size_t len = std::char_traits<char16_t>::length(s.baseDirectory);
  if (len == 0 || s.baseDirectory[len - 1] != u'\\') {
    // Appending needs room for the backslash and the terminator. With 260 slots, length 258 passes
    // and fills slots 258 and 259, while length 259 fails.
    if (len + 1 >= std::size(s.baseDirectory)) return r.Fail(ctx, __LINE__);
    s.baseDirectory[len] = u'\\';
    s.baseDirectory[len + 1] = 0;
  }

  if (!r.Dword(kPersistent, kMachineId, &s.machineId)) return r.Fail(ctx, __LINE__);
  if (!r.Exact(kPersistent, kAccessToken, s.accessToken, kAccessTokenBytes)) {
    return r.Fail(ctx, __LINE__);
  }
  r.At(kPersistent, kTokenType);
  // A missing TokenType counts as 0.
  if (!RegReadDword(kPersistent, kTokenType, &s.tokenType)) s.tokenType = 0;
  // Type 0 succeeds without reading AuthToken or VendorId, and clears both fields.
  if (s.tokenType == 0) {
    std::memset(s.authToken, 0, sizeof(s.authToken));
    std::memset(s.vendorId, 0, sizeof(s.vendorId));
    return 0;
  }
  if (!r.Exact(kPersistent, kAuthToken, s.authToken, kAuthTokenBytes)) {
    return r.Fail(ctx, __LINE__);
  }
  if (!r.String(kPersistent, kVendorId, s.vendorId, sizeof(s.vendorId))) {
    return r.Fail(ctx, __LINE__);
  }
  return 0;
}

uint32_t CheckConnectionSettings(CallContext& ctx, const ConnectionSettings& settings) {
  if (settings.connectionType != regkey::kConnectionDialUp &&
      settings.connectionType != regkey::kConnectionDirect) {
    return BU_FAIL(ctx, code::kBadConnectionType);
  }
  return 0;
}

}  // namespace bueng
