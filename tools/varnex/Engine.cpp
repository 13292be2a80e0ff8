/*
 * Loads the engine library at run time, resolves its exported functions and interface object, and
 * wraps them for the rest of varnex. Load must succeed before any other member is called, because
 * the wrappers call the required pointers without checking them. Path mapping, selection and
 * catalog checks go through exports that take UTF-16 text. So the file also converts between the
 * host's UTF-8 and the engine's UTF-16, putting U+FFFD wherever input cannot be converted.
 * ParseCode and Fail turn typed codes into numbers and failed engine calls into exit status 1.
 */
#include "Engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Output.h"

namespace varnex {
namespace {

// The folder of the running program: /proc/self/exe, else argv[0]'s folder.
std::string ProgramFolder(const char* argv0) {
  // readlink adds no terminating zero and fills the whole buffer when the name may have been cut,
  // so only a result shorter than 4096 bytes is taken. Otherwise argv[0] is used, and a null
  // argv[0] gives an empty name.
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && static_cast<size_t>(n) < self.size()) {
    self.resize(static_cast<size_t>(n));
  } else {
    self = argv0 ? argv0 : "";
  }
  // Worked cases: /usr/bin/varnex gives /usr/bin, /varnex gives / rather than an empty folder, and
  // a bare varnex with no slash gives the current folder.
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : self.substr(0, slash);
}

}  // namespace

bool Engine::Load(const char* argv0, std::string& error) {
  std::string path;
  // A non-empty BUENG_LIBRARY is the only place tried: when it fails to load, no other candidate
  // is searched.
  if (const char* named = std::getenv("BUENG_LIBRARY"); named && *named) {
    path = named;
    // RTLD_NOW resolves all of the library's symbols now, so a library that cannot be completed
    // fails here rather than at a later call. RTLD_LOCAL keeps its symbols from resolving those of
    // libraries loaded later.
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    // Beside the program (a build folder), then in ../lib (an installed prefix), then wherever
    // the dynamic loader finds it (the program's run path names ../lib as well). The program's
    // folder is that of /proc/self/exe: argv[0] is a bare name when the program came from PATH.
    std::string dir = ProgramFolder(argv0);
    // The first candidate that loads wins. When all three fail, path holds the bare name, and
    // dlerror below describes only that last attempt.
    for (const std::string& candidate :
         {dir + "/libbueng.so", dir + "/../lib/libbueng.so", std::string("libbueng.so")}) {
      path = candidate;
      if ((lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    }
  }
  if (!lib_) {
    error = std::string("cannot load the engine: ") + dlerror();
    return false;
  }
  // Each export is looked up by name, and a null result means the library lacks it.
  getVersion_ = reinterpret_cast<BuEngGetVersionFn>(dlsym(lib_, "BuEngGetVersion"));
  auto getInterface = reinterpret_cast<BuEngGetInterfaceFn>(dlsym(lib_, "BuEngGetInterface"));
  setDriveRoot_ = reinterpret_cast<BuEngSetDriveRootFn>(dlsym(lib_, "BuEngSetDriveRoot"));
  hostToEngine_ = reinterpret_cast<BuEngHostToEnginePathFn>(dlsym(lib_, "BuEngHostToEnginePath"));
  engineToHost_ = reinterpret_cast<BuEngEngineToHostPathFn>(dlsym(lib_, "BuEngEngineToHostPath"));
  explainSelection_ =
      reinterpret_cast<BuEngExplainSelectionFn>(dlsym(lib_, "BuEngExplainSelection"));
  verifyCatalog_ = reinterpret_cast<BuEngVerifyCatalogFn>(dlsym(lib_, "BuEngVerifyCatalog"));
  readPosixMetadata_ =
      reinterpret_cast<BuEngReadPosixMetadataFn>(dlsym(lib_, "BuEngReadPosixMetadata"));
  // The exports listed here and an interface object are required: getInterface must answer 0 and
  // fill api_. ReadPosixMetadata, looked up above, and the two setting exports looked up below are
  // optional. Their wrappers answer without calling when the export is absent.
  if (!getVersion_ || !getInterface || !setDriveRoot_ || !hostToEngine_ || !engineToHost_ ||
      !explainSelection_ || !verifyCatalog_ || getInterface(&api_) != 0 || !api_) {
    error = "the library at " + path + " is not a bueng engine";
    return false;
  }
  // Drive C is the host's root folder unless the environment maps the drives itself.
  const char* drives = std::getenv("BUENG_DRIVES");
  // With BUENG_DRIVES set and non-empty, no drive is mapped here. CheckDriveList can then report
  // which of its items map nothing.
  if (!drives || !*drives) SetDriveRoot(u"C", "/");
  // A backup keeps what a Linux file is (modes, owners, times, links, FIFOs, extended
  // attributes) and the folders that hold no file.
  setEngineValue_ = reinterpret_cast<BuEngSetEngineValueFn>(dlsym(lib_, "BuEngSetEngineValue"));
  setEngineText_ = reinterpret_cast<BuEngSetEngineTextFn>(dlsym(lib_, "BuEngSetEngineText"));
  // Both settings are asked for on every load and their answers are ignored, so an engine without
  // the setting exports still loads.
  SetEngineValue(u"KeepPosixMetadata", 1);
  SetEngineValue(u"VerboseDirectoryWalk", 1);
  return true;
}

// The engine stays loaded until the process ends: its process-wide state lives as long as the
// process, as a host's would (unloading it first would also hide that state from leak checks).
Engine::~Engine() = default;

// Valid only after Load succeeded, since getVersion_ is called without a null check. v stays 0 if
// the engine writes nothing.
uint32_t Engine::version() const {
  uint32_t v = 0;
  getVersion_(&v);
  return v;
}

std::string Engine::Explain(uint32_t code) const {
  char16_t text[1024];
  uint32_t needed = 0;
  // The text is read into a 1024-unit buffer. The needed count the engine reports is not used to
  // ask again.
  ops().GetErrorText(api_, code, text, 1024, &needed);
  // Only one leading L is removed below. An empty text, or one that starts with another letter, is
  // returned as converted.
  std::string out = ToHostText(text);
  // The engine's texts begin with the letter L before the code's label.
  if (!out.empty() && out[0] == 'L') out.erase(0, 1);
  return out;
}

uint32_t Engine::SetEngineValue(const char16_t* name, uint32_t value) const {
  return setEngineValue_ ? setEngineValue_(name, value) : BUENG_E_NOT_AVAILABLE;
}

uint32_t Engine::SetEngineText(const char16_t* name, const std::string& text) const {
  return setEngineText_ ? setEngineText_(name, ToEngineText(text).c_str()) : BUENG_E_NOT_AVAILABLE;
}

uint32_t Engine::SetDriveRoot(const std::u16string& root, const std::string& hostFolder) const {
  // setDriveRoot_ is one of the exports Load requires, so this call needs a successful Load.
  return setDriveRoot_(root.c_str(), hostFolder.c_str());
}

void Engine::CheckDriveList() const {
  const char* drives = std::getenv("BUENG_DRIVES");
  if (!drives || !*drives) return;
  // The engine read the same list at load; mapping its items again in order changes nothing and
  // tells which of them the engine takes.
  uint32_t items = 0;
  uint32_t left = 0;
  // Splits on ';' and skips empty items. Example: "C=/;;D=x;Q" gives three items. Q has no '=',
  // and D=x is counted too if the engine rejects it, which would print 2 of its 3 items.
  for (std::string_view rest(drives); !rest.empty();) {
    const size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (item.empty()) continue;
    ++items;
    const size_t eq = item.find('=');
    // An item without '=' is never passed to the engine. An item with '=' counts as left out when
    // the engine answers anything but 0 for it.
    if (eq == std::string_view::npos || SetDriveRoot(ToEngineText(std::string(item.substr(0, eq))),
                                                     std::string(item.substr(eq + 1))) != 0) {
      ++left;
    }
  }
  if (left) {
    std::fprintf(stderr,
                 "varnex: BUENG_DRIVES='%s': %u of its %u items are not DRIVE=FOLDER (an absolute "
                 "folder) and are left out\n",
                 Shown(drives).c_str(), left, items);
  }
}

uint32_t Engine::ExplainSelection(const std::u16string& listFile, const std::u16string& path,
                                  bool& selected, int32_t& ruleIndex, uint32_t& builtIn) const {
  uint32_t answer = 0;
  const uint32_t rc =
      explainSelection_(listFile.c_str(), path.c_str(), &answer, &ruleIndex, &builtIn);
  // Any non-zero answer from the engine means selected. ruleIndex and builtIn are written by the
  // engine directly.
  selected = answer != 0;
  return rc;
}

uint32_t Engine::VerifyCatalog(const std::u16string& path) const {
  return verifyCatalog_(path.c_str());
}

bool Engine::ReadPosixMetadata(const uint8_t* variables, uint32_t length,
                               BuEngPosixMetadata& out) const {
  // Answers false without calling when the export is missing or there are no variable bytes, and
  // also when the engine answers non-zero. `out` means something only after true.
  return readPosixMetadata_ && length > 0 && readPosixMetadata_(variables, length, &out) == 0;
}

uint32_t Engine::HostToEnginePath(const std::string& host, std::u16string& engine) const {
  char16_t buffer[BUENG_MAX_PATH];
  uint32_t needed = 0;
  // Tries a BUENG_MAX_PATH stack buffer first. On BUENG_E_BUFFER_TOO_SMALL, the engine's needed
  // count sizes a second call. `engine` changes only when a call answers 0.
  uint32_t rc = hostToEngine_(host.c_str(), buffer, BUENG_MAX_PATH, &needed);
  if (rc == BUENG_E_BUFFER_TOO_SMALL) {
    std::u16string big(needed, u'\0');
    rc = hostToEngine_(host.c_str(), big.data(), needed, &needed);
    // Taking c_str stops at the first zero unit, so a needed count that includes the terminator
    // leaves no trailing zero in the result.
    if (rc == 0) engine.assign(big.c_str());
    return rc;
  }
  if (rc == 0) engine = buffer;
  return rc;
}

uint32_t Engine::EngineToHostPath(const std::u16string& engine, std::string& host) const {
  uint32_t needed = 0;
  char buffer[1024];
  // Follows the same two-step pattern as HostToEnginePath, with a 1024-byte first buffer. `host`
  // is left as it was on failure.
  uint32_t rc = engineToHost_(engine.c_str(), buffer, sizeof buffer, &needed);
  if (rc == BUENG_E_BUFFER_TOO_SMALL) {
    std::string big(needed, '\0');
    rc = engineToHost_(engine.c_str(), big.data(), needed, &needed);
    if (rc == 0) host.assign(big.c_str());
    return rc;
  }
  if (rc == 0) host = buffer;
  return rc;
}

namespace {

// The code point put in place of anything that cannot be converted.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; false (and one byte further) on a malformed sequence.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  // The lead byte sets the sequence length and the smallest code point that length may encode.
  // Example: C3 A9 is two bytes, and 0x03 << 6 | 0x29 gives U+00E9.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  int extra = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or F8..FF used as a lead fails here, with i already one byte
    // past it.
    return false;
  }
  // A sequence cut off by the end of the text fails without consuming its remaining bytes.
  if (i + extra > s.size()) return false;
  for (int k = 0; k < extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. Example: C0 80 decodes to
  // 0, below the two-byte minimum of 0x80. On failure i stays one past the lead, so decoding
  // resumes at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra;
  return true;
}

// Writes a code point of at most U+10FFFF as one to four UTF-8 bytes. The callers here pass only
// decoded values or U+FFFD.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool ToEngineTextStrict(const std::string& utf8, std::u16string& out) {
  out.clear();
  bool ok = true;
  // Each byte that starts no valid sequence becomes its own U+FFFD, and the good characters around
  // it are kept.
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    if (!DecodeUtf8(utf8, i, cp)) {
      ok = false;
      cp = kReplacement;
    }
    // A code point above U+FFFF becomes a surrogate pair. Example: U+1F600 minus 0x10000 is
    // 0xF600. Its top ten bits, 0x3D, give D83D, and its low ten bits, 0x200, give DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return ok;
}

bool ToHostTextStrict(std::u16string_view utf16, std::string& out) {
  out.clear();
  bool ok = true;
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate followed by a low one is combined, and the ++i inside consumes the low
    // unit. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      ok = false;
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return ok;
}

// Drops the strict answer, so callers get U+FFFD in place of malformed input without being told.
std::u16string ToEngineText(const std::string& utf8) {
  std::u16string out;
  ToEngineTextStrict(utf8, out);
  return out;
}

std::string ToHostText(const char16_t* utf16) {
  std::string out;
  // The view over a C string ends at the first zero unit. A null pointer gives an empty string.
  if (utf16) ToHostTextStrict(utf16, out);
  return out;
}

bool ParseCode(const std::string& text, uint32_t& code) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Only a 0x or 0X prefix followed by at least one more character selects base 16. "0x1F" and
  // "31" both give 31. "0x" alone is read in base 10 and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // Rejects trailing text, values above 32 bits and a leading minus, which strtoull would
  // otherwise wrap into a large value.
  if (*end != 0 || v > 0xFFFFFFFFull || text[0] == '-') return false;
  code = static_cast<uint32_t>(v);
  return true;
}

// Always returns 1, so a command can return Fail(...) directly as its exit status.
int Fail(const Engine& engine, const std::string& what, uint32_t code) {
  std::fprintf(stderr, "varnex: %s: %s\n", Shown(what).c_str(), engine.Explain(code).c_str());
  return 1;
}

}  // namespace varnex
