/*
 * Keeps one process-wide resource manager, guarded by its mutex, that maps language ids to library
 * names and looks message numbers up across string tables. InitResourceManager fills the
 * registrations, and SetHostStringTable and SetLibraryFolder replace the host table and the
 * folder. LoadMessage turns a language into the CandidateLanguages list, loads each registered
 * library through the cache, and copies the first non-empty text it finds among the libraries, the
 * host table and the own table. GetMessageText and the FormatMessageNumber overloads build on it
 * with language 0.
 */
#include "base/KxResMgr.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/EngineCodes.h"
#include "base/MessageTable.h"
#include "base/StrUtil.h"
#include "platform/UserLanguage.h"

namespace bueng {

static constexpr const char kModule[] = "KxResMgr";

namespace {

// What a string lookup reports when no module holds the number.
constexpr uint32_t kResourceNameNotFound = 1814;

struct Registration {
  uint16_t language;
  const char16_t* library;
};

constexpr Registration kBuiltInLibraries[] = {
    {0x0404, u"kxr_ZhTw.dll"}, {0x0004, u"kxr_ZhTw.dll"}, {0x0413, u"kxr_Nl.dll"},
    {0x0013, u"kxr_Nl.dll"},   {0x0409, u"kxr_EnUs.dll"}, {0x0009, u"kxr_En.dll"},
    {0x040C, u"kxr_FrFr.dll"}, {0x000C, u"kxr_Fr.dll"},   {0x0407, u"kxr_DeDe.dll"},
    {0x0007, u"kxr_De.dll"},   {0x0410, u"kxr_ItIt.dll"}, {0x0010, u"kxr_ItIt.dll"},
    {0x0411, u"kxr_JaJp.dll"}, {0x0012, u"kxr_KoKr.dll"}, {0x0412, u"kxr_KoKr.dll"},
    {0x0016, u"kxr_PtBr.dll"}, {0x0416, u"kxr_PtBr.dll"}, {0x000A, u"kxr_Es.dll"},
    {0x040A, u"kxr_EsEs.dll"}, {0x0000, u"kxr_Neut.dll"}, {0x0804, u"kxr_ZhCn.dll"},
    {0x0809, u"kxr_EnGb.dll"}, {0x0C0C, u"kxr_FrCa.dll"}, {0x080A, u"kxr_EsMx.dll"},
};
// Holds the table at 24 rows, all with distinct ids, so registering it adds exactly 24 languages.
static_assert(std::size(kBuiltInLibraries) == 24);

// Read as the host table whenever no host table is set.
const MapStringTable& EmptyTable() {
  static const MapStringTable empty;
  return empty;
}

class ResourceManager {
 public:
  std::mutex mutex;
  // Starts as the compiled-in table, so lookups work before InitResourceManager has run.
  const StringTable* own = &EngineStringTable();
  std::shared_ptr<const StringTable> host;
  std::map<uint16_t, std::u16string> libraries;  // registered language -> library name
  // Cleared whenever the folder or the registrations change, so it never serves a library loaded
  // under old settings.
  LibraryCache cache;
  std::string folder;

  const StringTable& Host() const { return host ? *host : EmptyTable(); }
};

// Process-wide and never destroyed, so that texts stay available to static destructors.
ResourceManager& Manager() {
  static ResourceManager* manager = new ResourceManager;
  return *manager;
}

// "<hex id><separator><name>": false when the text is not such a registration.
bool ParseRegistration(std::u16string_view text, uint16_t& language, std::u16string& library) {
  size_t i = 0;
  uint32_t value = 0;
  for (; i < text.size() && HexDigitValue(text[i]) >= 0; ++i) {
    value = value * 16 + static_cast<uint32_t>(HexDigitValue(text[i]));
    if (value > 0xFFFF) return false;
  }
  // Needs at least one hex digit, a nonzero id and at least one unit after the separator, which
  // may be any character. "407 kxr_DeDe.dll" gives 0x0407 with "kxr_DeDe.dll", while "0 x.dll" and
  // "407 " both fail.
  if (i == 0 || value == 0 || i + 1 >= text.size()) return false;
  language = static_cast<uint16_t>(value);
  library = std::u16string(text.substr(i + 1));
  return true;
}

}  // namespace

uint32_t InitResourceManager(CallContext& ctx, const StringTable* ownModule, bool registerTable,
                             uint16_t first, uint16_t last) {
  ctx.ClearError();
  ResourceManager& m = Manager();
  std::lock_guard lock(m.mutex);
  m.own = ownModule ? ownModule : &EngineStringTable();
  m.libraries.clear();
  m.cache.Clear();
  if (registerTable) {
    // Built-in rows are entered first, so a registration text in the own module for the same
    // language replaces them.
    for (const Registration& r : kBuiltInLibraries) m.libraries[r.language] = r.library;
  }
  // Counting in 32 bits keeps n from wrapping. Number last itself is never read, and first >= last
  // reads no text.
  for (uint32_t n = first; n < last; ++n) {
    uint16_t language;
    std::u16string library;
    if (ParseRegistration(m.own->Find(static_cast<uint16_t>(n)), language, library)) {
      m.libraries[language] = std::move(library);
    }
  }
  return 0;
}

void SetHostStringTable(std::shared_ptr<const StringTable> table) {
  ResourceManager& m = Manager();
  std::lock_guard lock(m.mutex);
  m.host = std::move(table);
}

void SetLibraryFolder(std::string hostFolder) {
  ResourceManager& m = Manager();
  std::lock_guard lock(m.mutex);
  m.folder = std::move(hostFolder);
  m.cache.Clear();
}

std::vector<uint16_t> CandidateLanguages(uint16_t language) {
  const uint16_t l = language ? language : platform::UserLanguage();
  // Keeps the low ten bits. For 0x0407 the list is 0x0407, 0x0007, 0x0400, 0x0800, then 0x0807 up
  // to 0x5C07 in steps of 0x0400 (0x0407 is already present), then 0x0000, 0x0409 and 0x0009.
  const uint16_t primary = l & 0x3FF;
  std::vector<uint16_t> out;
  auto add = [&out](uint32_t id) {
    const auto v = static_cast<uint16_t>(id);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  add(l);
  add(primary);
  add(0x0400);
  add(0x0800);
  for (uint32_t i = 1; i <= 23; ++i) add((i << 10) | primary);
  add(0x0000);
  add(0x0409);
  add(0x0009);
  return out;
}

size_t LoadMessage(CallContext& ctx, uint16_t language, uint16_t number, char16_t* buf,
                   size_t capacity) {
  ctx.ClearError();
  // Emptying the buffer first means every failure leaves a terminated empty text.
  if (buf && capacity) buf[0] = 0;
  ResourceManager& m = Manager();
  std::lock_guard lock(m.mutex);

  // The modules of the language, without repeats.
  std::vector<const StringTable*> modules;
  auto add = [&modules](const StringTable* t) {
    if (std::find(modules.begin(), modules.end(), t) == modules.end()) modules.push_back(t);
  };
  bool libraryFound = false;
  uint32_t loadError = 0;
  // For the default language the host table is searched before any library; add drops its later
  // repeat.
  if (language == 0) add(&m.Host());
  for (uint16_t candidate : CandidateLanguages(language)) {
    const auto it = m.libraries.find(candidate);
    if (it == m.libraries.end()) continue;
    uint32_t error = 0;
    const StringTable* library = m.cache.Get(it->second, m.folder, error);
    if (library) {
      libraryFound = true;
      add(library);
    } else {
      // Only the error of the last library that failed to load reaches the report.
      loadError = error;
    }
  }
  add(&m.Host());
  add(m.own);

  for (const StringTable* module : modules) {
    const std::u16string_view text = module->Find(number);
    if (text.empty()) continue;
    // With no usable buffer, a found text still returns 0 but records no error.
    if (!buf || capacity == 0) return 0;
    size_t n = std::min(text.size(), capacity - 1);
    // A cut that would end on a high surrogate drops that unit as well. A 5-unit text into
    // capacity 4 keeps 3 units, or 2 if the third unit is a high surrogate.
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::copy_n(text.data(), n, buf);
    buf[n] = 0;
    return n;
  }
  (void)BU_FAIL(ctx, libraryFound ? code::kMessageMissing : code::kNoLanguageLibrary);
  // The first text is the last load error, or 1814 when no load failed.
  ctx.SetTextUInt(1, loadError ? loadError : kResourceNameNotFound);
  ctx.SetTextUInt(2, number);
  return 0;
}

std::u16string GetMessageText(uint16_t number, const char16_t* fallback) {
  // 4097 units, the longest text a library may hold, plus the terminator, so library texts come
  // back whole.
  constexpr size_t kUnits = 4098;
  std::u16string text(kUnits, u'\0');
  CallContext ctx;
  const size_t n = LoadMessage(ctx, 0, number, text.data(), kUnits);
  if (ctx.Failed()) return fallback ? std::u16string(fallback) : std::u16string();
  text.resize(n);
  return text;
}

size_t FormatMessageNumber(char16_t* buf, size_t capacity, uint16_t number,
                           std::span<const FmtArg> args) {
  return FormatW(buf, capacity, GetMessageText(number), args);
}

size_t FormatMessageNumber(char16_t* buf, size_t capacity, uint16_t number,
                           std::initializer_list<FmtArg> args) {
  return FormatMessageNumber(buf, capacity, number,
                             std::span<const FmtArg>(args.begin(), args.size()));
}

std::u16string FormatMessageNumber(uint16_t number, std::span<const FmtArg> args) {
  return FormatW(GetMessageText(number), args);
}

std::u16string FormatMessageNumber(uint16_t number, std::initializer_list<FmtArg> args) {
  return FormatMessageNumber(number, std::span<const FmtArg>(args.begin(), args.size()));
}

}  // namespace bueng
