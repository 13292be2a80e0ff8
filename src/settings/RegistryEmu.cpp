/*
 * Keeps every registry value in one static std::map keyed by the case-folded text of key path, "/"
 * and value name, so lookups ignore case while each Entry keeps the spelling of its last write.
 * Writers go through MakeKey and Store, which replace the whole entry whatever its old type.
 * Readers go through Find and check the stored type before copying anything. ReadBlock serves
 * string and binary reads alike. Enumeration walks the sorted map from the folded prefix and turns
 * a DWORD into four bytes for the view.
 */
#include "settings/RegistryEmu.h"

#include <cassert>
#include <cstring>
#include <map>
#include <vector>

#include "base/ByteCodec.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"

namespace bueng {
namespace {

// One stored value. `size` is the byte size readers see; for a DWORD it is 4, the number lives in
// `dword` and `data` stays empty.
struct Entry {
  std::u16string keyPath;  // as last written, for enumeration
  std::u16string valueName;
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t dword = 0;         // type 4
  std::vector<uint8_t> data;  // types 1 and 3: exactly `size` bytes
};

// The map is built on first use and shared by every function here.
std::map<std::u16string, Entry>& Map() {
  static std::map<std::u16string, Entry> map;
  return map;
}

// Builds the map key; false when an argument is missing or the key is too long.
bool MakeKey(const char16_t* keyPath, const char16_t* valueName, std::u16string& key) {
  if (!keyPath || !valueName) return false;
  const size_t pathLen = WLen(keyPath, kRegMaxKeyUnits);
  const size_t nameLen = WLen(valueName, kRegMaxKeyUnits);
  // The separator counts toward the limit. A 500-unit path with a 19-unit name gives 520 and is
  // refused; with an 18-unit name it gives 519 and fits.
  if (pathLen + 1 + nameLen >= kRegMaxKeyUnits) return false;
  key.assign(keyPath, pathLen);
  key.push_back(u'/');
  key.append(valueName, nameLen);
  // The whole joined key is folded, so case variants of either part land on one entry.
  key = platform::FoldString(key);
  return true;
}

const Entry* Find(const char16_t* keyPath, const char16_t* valueName) {
  std::u16string key;
  if (!MakeKey(keyPath, valueName, key)) return nullptr;
  auto it = Map().find(key);
  return it == Map().end() ? nullptr : &it->second;
}

bool Store(const char16_t* keyPath, const char16_t* valueName, uint32_t type, const void* data,
           uint32_t size, uint32_t dword) {
  std::u16string key;
  if (!MakeKey(keyPath, valueName, key)) return false;
  // operator[] inserts a default Entry for a new key. Every field is then overwritten, so nothing
  // from an older value of another type survives.
  Entry& e = Map()[key];
  e.keyPath.assign(keyPath, WLen(keyPath));
  e.valueName.assign(valueName, WLen(valueName));
  e.type = type;
  e.size = size;
  e.dword = dword;
  // DWORD writes pass a null data pointer, so no bytes are copied for them.
  if (type == kRegDword) {
    e.data.clear();
  } else {
    const auto* bytes = static_cast<const uint8_t*>(data);
    e.data.assign(bytes, bytes + size);
  }
  return true;
}

bool ReadBlock(const char16_t* keyPath, const char16_t* valueName, uint32_t type, void* buffer,
               uint32_t* size) {
  if (!size) return false;
  // The buffer is cleared before the lookup, so a failed read leaves it all zeros and a short
  // value leaves zeros after its bytes.
  if (buffer) std::memset(buffer, 0, *size);
  const Entry* e = Find(keyPath, valueName);
  if (!e || e->type != type) return false;
  // If the value is too large and a buffer is given, the result is false and *size is untouched.
  // With a null buffer, the stored size is reported whether or not it fits.
  if (e->size > *size) {
    if (buffer) return false;
    *size = e->size;  // size query
    return true;
  }
  if (buffer && e->size) std::memcpy(buffer, e->data.data(), e->size);
  *size = e->size;
  return true;
}

}  // namespace

bool RegReadString(const char16_t* keyPath, const char16_t* valueName, char16_t* buffer,
                   uint32_t* size) {
  return ReadBlock(keyPath, valueName, kRegString, buffer, size);
}

bool RegReadBinary(const char16_t* keyPath, const char16_t* valueName, void* buffer,
                   uint32_t* size) {
  return ReadBlock(keyPath, valueName, kRegBinary, buffer, size);
}

bool RegReadDword(const char16_t* keyPath, const char16_t* valueName, uint32_t* value) {
  if (!value) return false;
  *value = 0;
  const Entry* e = Find(keyPath, valueName);
  if (!e || e->type != kRegDword) return false;
  assert(e->size == sizeof(uint32_t) && "p->second.size == sizeof(DWORD)");
  *value = e->dword;
  return true;
}

bool RegReadDwordDefault(const char16_t* keyPath, const char16_t* valueName, uint32_t* value,
                         uint32_t def) {
  uint32_t stored = 0;
  if (RegReadDword(keyPath, valueName, &stored)) {
    if (value) *value = stored;
    return true;
  }
  // The default is stored so later plain reads find it. The write's result is not checked, so true
  // comes back even for a refused key.
  RegWriteDword(keyPath, valueName, def);
  if (value) *value = def;
  return true;
}

bool RegWriteString(const char16_t* keyPath, const char16_t* valueName, const char16_t* text) {
  if (!text) return false;
  // The byte size includes the terminator: "abc" is 4 units, so 8 bytes. The guard keeps units * 2
  // within uint32_t.
  const size_t units = WLen(text) + 1;
  if (units > UINT32_MAX / 2) return false;
  return Store(keyPath, valueName, kRegString, text, static_cast<uint32_t>(units * 2), 0);
}

bool RegWriteDword(const char16_t* keyPath, const char16_t* valueName, uint32_t value) {
  return Store(keyPath, valueName, kRegDword, nullptr, sizeof(uint32_t), value);
}

bool RegWriteBinary(const char16_t* keyPath, const char16_t* valueName, const void* data,
                    uint32_t size) {
  // A null pointer is accepted only with size 0, which stores an empty value.
  if (!data && size) return false;
  return Store(keyPath, valueName, kRegBinary, data, size, 0);
}

bool RegDeleteValue(const char16_t* keyPath, const char16_t* valueName) {
  std::u16string key;
  if (!MakeKey(keyPath, valueName, key)) return false;
  return Map().erase(key) != 0;
}

bool RegGetString(const char16_t* keyPath, const char16_t* valueName, std::u16string& out) {
  out.clear();
  const Entry* e = Find(keyPath, valueName);
  if (!e || e->type != kRegString) return false;
  // An odd byte count drops its last byte. The text ends at the first terminator within the stored
  // units, or at their end if there is none.
  const size_t units = e->size / 2;
  out.resize(units);
  if (units) std::memcpy(out.data(), e->data.data(), units * 2);
  out.resize(WLen(out.c_str(), units));  // stop at the stored terminator
  return true;
}

bool RegGetBinary(const char16_t* keyPath, const char16_t* valueName, std::string& out) {
  out.clear();
  const Entry* e = Find(keyPath, valueName);
  if (!e || e->type != kRegBinary) return false;
  out.assign(reinterpret_cast<const char*>(e->data.data()), e->size);
  return true;
}

void RegEnumerate(std::u16string_view keyPath, const std::function<void(const RegValueView&)>& fn) {
  const std::u16string prefix = platform::FoldString(keyPath);
  // Keys that share the folded prefix sit together in the sorted map, starting at lower_bound, so
  // the first key without the prefix ends the walk.
  for (auto it = Map().lower_bound(prefix); it != Map().end(); ++it) {
    const std::u16string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    const char16_t next = key.size() > prefix.size() ? key[prefix.size()] : 0;
    if (next != u'/' && next != u'\\') continue;  // "Persistent2" is not below "Persistent"
    const Entry& e = it->second;
    uint8_t dword[4];
    RegValueView view{e.keyPath, e.valueName, e.type, e.data.data(), e.size};
    if (e.type == kRegDword) {
      // A DWORD has no byte data, so its four bytes go into a local buffer that lives only for
      // this call. The view's strings point into the entry itself.
      ByteWriter(dword, sizeof dword).U32(e.dword);
      view.data = dword;
    }
    fn(view);
  }
}

void RegClearAll() {
  Map().clear();
}

}  // namespace bueng
