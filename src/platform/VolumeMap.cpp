/*
 * Keeps one process-wide table from drive letters and UNC shares to host folders, and translates
 * paths across it. Split takes an engine path apart into volume and remainder, Components resolves
 * "." and "..", and Resolve joins them with the current folder when the path is not absolute.
 * FullPathName, EngineToHost and GetVolumeHostRoot start from Resolve, while HostToEngine runs the
 * other way by longest mapped prefix. The table is built from BUENG_DRIVES on first use and
 * guarded by a shared mutex: lookups take it shared, SetDriveRoot and SetDriveRoots exclusive.
 * Resolving a relative path calls HostToEngine on the current folder, so that folder must lie
 * under a mapped root.
 */
#include "platform/VolumeMap.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/HostInfo.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

// The engine's invalid-argument code (this layer sits below the engine's code table).
constexpr uint32_t kInvalidArgument = 0x20000069;

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// One mapped share. `key` is used only by Assign to find an entry to replace, while lookups
// compare `server` and `share` with NamesEqualIgnoreCase; `host` is a normalized absolute path.
struct ShareRoot {
  std::u16string server;
  std::u16string share;
  std::u16string key;  // folded "server\share"
  std::string host;
};

// drive[0] is A: through drive[25] Z:, and an empty string means unmapped; `lock` guards both
// tables.
struct Volumes {
  std::shared_mutex lock;
  std::string drive[26];
  std::vector<ShareRoot> shares;
};

// "/a/./b//c/../" -> "/a/b"; empty for a relative path.
std::string NormalizeHost(std::string_view path) {
  // Only absolute paths normalize. A ".." at the root is dropped because resize(0) leaves `out`
  // empty, so "/a/../../b" gives "/b", and a path that empties out, such as "/..", returns "/".
  if (path.empty() || path[0] != '/') return {};
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      const size_t slash = out.find_last_of('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out += '/';
      out += comp;
    }
    i = j;
  }
  return out.empty() ? std::string("/") : out;
}

// Parses a volume root as SetDriveRoot takes it: a drive index 0..25, or a share.
bool ParseRoot(std::u16string_view root, int& drive, std::u16string& server,
               std::u16string& share) {
  drive = -1;
  // Drive forms are one to three units: "D", "D:" or "D:\" with either separator. A short text
  // starting with a letter never falls through to the share form, which needs at least five units.
  if (root.size() >= 1 && root.size() <= 3 && IsDriveLetter(root[0])) {
    if (root.size() >= 2 && root[1] != u':') return false;
    if (root.size() == 3 && !IsSep(root[2])) return false;
    drive = UpperDriveLetter(root[0]) - u'A';
    return true;
  }
  if (root.size() < 5 || !IsSep(root[0]) || !IsSep(root[1])) return false;
  std::u16string_view rest = root.substr(2);
  // One trailing separator is allowed: "\\srv\docs\" gives server "srv" and share "docs", while
  // "\\srv\docs\x" fails below because a share root holds no deeper folder.
  if (!rest.empty() && IsSep(rest.back())) rest.remove_suffix(1);
  size_t sep = 0;
  while (sep < rest.size() && !IsSep(rest[sep])) ++sep;
  // sep == 0 means an empty server name, and sep + 1 >= size means nothing follows the separator
  // after the server.
  if (sep == 0 || sep + 1 >= rest.size()) return false;
  server.assign(rest.substr(0, sep));
  share.assign(rest.substr(sep + 1));
  for (char16_t c : share) {
    if (IsSep(c)) return false;
  }
  return server != u"?" && server != u".";
}

void Assign(Volumes& v, int drive, const std::u16string& server, const std::u16string& share,
            const std::string& host) {
  // A drive slot is overwritten in place, so an empty `host` unmaps it.
  if (drive >= 0) {
    v.drive[drive] = host;
    return;
  }
  // At most one entry per folded "server\share": the old one is removed first, and a non-empty
  // host is appended at the end, which moves a remapped share behind the others.
  const std::u16string key = FoldString(server + u"\\" + share);
  for (auto it = v.shares.begin(); it != v.shares.end(); ++it) {
    if (it->key == key) {
      v.shares.erase(it);
      break;
    }
  }
  if (!host.empty()) v.shares.push_back({server, share, key, host});
}

uint32_t ApplyDriveList(Volumes& v, std::string_view driveList) {
  uint32_t applied = 0;
  // Items are split on ';', and an item that can't be used is skipped without ending the list; a
  // removal counts as applied. "C=/;bogus;D=" applies two items: C is mapped and D unmapped.
  while (!driveList.empty()) {
    const size_t semi = driveList.find(';');
    const std::string_view item = driveList.substr(0, semi);
    driveList = semi == std::string_view::npos ? std::string_view() : driveList.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    int drive;
    std::u16string server, share;
    if (!ParseRoot(Utf8ToUtf16(item.substr(0, eq)), drive, server, share)) continue;
    const std::string_view folder = item.substr(eq + 1);
    const std::string host = NormalizeHost(folder);
    // NormalizeHost returns empty here only for a relative folder, which is skipped; an empty
    // folder falls through as a removal.
    if (host.empty() && !folder.empty()) continue;
    Assign(v, drive, server, share, host);
    ++applied;
  }
  return applied;
}

Volumes& Map() {
  // Built once, on the first call from any thread, from the environment as it was then; later
  // changes to BUENG_DRIVES have no effect. The table is never freed, so no static destructor runs
  // for it.
  static Volumes* volumes = [] {
    auto* v = new Volumes;
    ApplyDriveList(*v, EnvironmentValue("BUENG_DRIVES"));
    return v;
  }();
  return *volumes;
}

// An engine path taken apart: its volume and the text after the volume's root.
struct EnginePath {
  // Views into the text given to Split; an EnginePath is valid only while that text lives.
  bool share = false;
  char16_t drive = 0;
  std::u16string_view server;
  std::u16string_view shareName;
  std::u16string_view rest;
  enum Form { kAbsolute, kDriveRelative, kRooted, kRelative } form = kAbsolute;
};

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && NamesEqualIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Tries, in this order, the "\\?\" prefix (with "\\?\UNC\" for shares), a plain "\\" share, a
// drive letter with a colon, and else a rooted ("\x") or relative ("x") path. "\\.\" paths, and a
// "\\?\" prefix followed by anything but a drive or UNC, give 123.
uint32_t Split(std::u16string_view path, EnginePath& p) {
  if (path.empty()) return win::kInvalidName;
  for (char16_t c : path) {
    if (c == 0) return win::kInvalidName;
  }
  bool prefixed = false;
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) &&
      (path[2] == u'?' || path[2] == u'.') && IsSep(path[3])) {
    if (path[2] == u'.') return win::kInvalidName;  // device namespace
    path.remove_prefix(4);
    prefixed = true;
    // UNC must be followed by a separator or end the path; "\\?\UNC" alone leaves an empty server
    // and fails below.
    if (StartsWithNoCase(path, u"UNC") && (path.size() == 3 || IsSep(path[3]))) {
      path.remove_prefix(path.size() == 3 ? 3 : 4);
      p.share = true;
    }
  } else if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    path.remove_prefix(2);
    p.share = true;
  }
  if (p.share) {
    size_t i = 0;
    while (i < path.size() && !IsSep(path[i])) ++i;
    p.server = path.substr(0, i);
    // "?" and "." are no server names: they are the prefixes of the long-path and device forms,
    // so "\\?\UNC\?\x" would become "\\?\x" once resolved, a path of another volume.
    if (p.server.empty() || p.server == u"?" || p.server == u".") return win::kInvalidName;
    // Skips the separator after the server; `rest` keeps its leading separator, so for
    // "\\srv\sh\a" shareName is "sh" and rest is "\a".
    path.remove_prefix(i < path.size() ? i + 1 : i);
    i = 0;
    while (i < path.size() && !IsSep(path[i])) ++i;
    p.shareName = path.substr(0, i);
    p.rest = path.substr(i);
    p.form = EnginePath::kAbsolute;
    return 0;
  }
  if (path.size() >= 2 && path[1] == u':') {
    if (!IsDriveLetter(path[0])) return win::kInvalidName;
    p.drive = path[0];
    p.rest = path.substr(2);
    if (!p.rest.empty() && IsSep(p.rest[0])) {
      p.form = EnginePath::kAbsolute;
    } else if (prefixed && !p.rest.empty()) {
      return win::kInvalidName;
    } else {
      // Unprefixed "C:" and "C:x" are relative to the current folder on drive C.
      p.form = p.rest.empty() && prefixed ? EnginePath::kAbsolute : EnginePath::kDriveRelative;
    }
    return 0;
  }
  if (prefixed) return win::kInvalidName;
  p.rest = path;
  p.form = IsSep(path[0]) ? EnginePath::kRooted : EnginePath::kRelative;
  return 0;
}

// Appends the components of `text` to `comps`, resolving "." and ".." (never above the root).
void Components(std::u16string_view text, std::vector<std::u16string_view>& comps) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSep(text[j])) ++j;
    const std::u16string_view comp = text.substr(i, j - i);
    if (comp.empty() || comp == u".") {
    } else if (comp == u"..") {
      if (!comps.empty()) comps.pop_back();
    } else {
      comps.push_back(comp);
    }
    i = j;
  }
}

// The volume and the resolved components of an engine path; `cwd` keeps the current folder's
// text alive for the views when the path is relative.
struct Resolved {
  EnginePath volume;
  std::vector<std::u16string_view> comps;
  bool trailing = false;
  std::u16string cwd;
};

uint32_t CurrentFolder(std::u16string& engine) {
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size())) return win::kPathNotFound;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return HostToEngine(buf, engine) == 0 ? 0 : win::kPathNotFound;
}

uint32_t Resolve(std::u16string_view path, Resolved& r) {
  EnginePath& p = r.volume;
  if (uint32_t err = Split(path, p)) return err;
  // Split has already rejected an empty path, so `path` has a last unit.
  r.trailing = IsSep(path.back());
  if (p.form == EnginePath::kAbsolute) {
    Components(p.rest, r.comps);
    return 0;
  }
  const EnginePath given = p;
  EnginePath cur;
  const bool haveCwd =
      CurrentFolder(r.cwd) == 0 && Split(r.cwd, cur) == 0 && cur.form == EnginePath::kAbsolute;
  // Example: with current folder "C:\work", "D:x" becomes "D:\x". When the current folder can't be
  // read or lies on a share, every drive-relative path takes this branch.
  if (given.form == EnginePath::kDriveRelative &&
      (!haveCwd || cur.share || UpperDriveLetter(cur.drive) != UpperDriveLetter(given.drive))) {
    // Another drive than the current folder's: resolved from its root.
    p.form = EnginePath::kAbsolute;
    Components(given.rest, r.comps);
    return 0;
  }
  // Rooted and relative paths, and drive-relative ones on the current drive, need the current
  // folder.
  if (!haveCwd) return win::kPathNotFound;
  p = cur;
  // A rooted path keeps only the current volume: "\x" with current folder "\\srv\sh\a" gives
  // "\\srv\sh\x"; "C:x" and "x" with "C:\work" give "C:\work\x".
  if (given.form != EnginePath::kRooted) Components(cur.rest, r.comps);
  Components(given.rest, r.comps);
  return 0;
}

uint32_t LookupVolume(const EnginePath& p, std::string& hostRoot) {
  // A share path with no share name, such as "\\server" or "\\server\", has no volume to look up.
  if (p.share && p.shareName.empty()) return win::kBadPathname;
  Volumes& v = Map();
  std::shared_lock<std::shared_mutex> guard(v.lock);
  if (!p.share) {
    // Split accepts only letters before the colon, so the index is 0 to 25.
    hostRoot = v.drive[UpperDriveLetter(p.drive) - u'A'];
    return hostRoot.empty() ? win::kPathNotFound : 0;
  }
  for (const auto& s : v.shares) {
    if (NamesEqualIgnoreCase(s.server, p.server) && NamesEqualIgnoreCase(s.share, p.shareName)) {
      hostRoot = s.host;
      return 0;
    }
  }
  return win::kPathNotFound;
}

}  // namespace

uint32_t SetDriveRoot(const char16_t* root, const char* hostFolder) {
  // The root is read up to 4096 units; a null or empty hostFolder removes the mapping, and a
  // relative one is refused before the table is locked.
  if (!root) return kInvalidArgument;
  int drive;
  std::u16string server, share;
  if (!ParseRoot(std::u16string_view(root, WLen(root, 4096)), drive, server, share))
    return kInvalidArgument;
  std::string host;
  if (hostFolder && *hostFolder) {
    host = NormalizeHost(hostFolder);
    if (host.empty()) return kInvalidArgument;
  }
  Volumes& v = Map();
  std::unique_lock<std::shared_mutex> guard(v.lock);
  Assign(v, drive, server, share, host);
  return 0;
}

uint32_t SetDriveRoots(const char* driveList) {
  if (!driveList) return 0;
  Volumes& v = Map();
  // The whole list is applied under one exclusive lock, so a reader sees none or all of it.
  std::unique_lock<std::shared_mutex> guard(v.lock);
  return ApplyDriveList(v, driveList);
}

uint32_t FullPathName(std::u16string_view path, std::u16string& full) {
  Resolved r;
  if (uint32_t err = Resolve(path, r)) return err;
  const EnginePath& v = r.volume;
  full.clear();
  if (v.share) {
    full += u"\\\\";
    full += v.server;
    if (!v.shareName.empty()) {
      full += u'\\';
      full += v.shareName;
    } else if (r.trailing) {
      full += u'\\';
    }
  } else {
    // The drive letter keeps the case it was given in; a volume taken from the current folder
    // comes from HostToEngine and is upper case.
    full += v.drive;
    full += u':';
  }
  for (const auto& comp : r.comps) {
    full += u'\\';
    full += comp;
  }
  // A drive root always ends in a separator ("C:" becomes "C:\"). Otherwise a trailing separator
  // of the input is kept after a component or a share name: "\\?\C:\a\.\b\..\c\" gives "C:\a\c\".
  if (!v.share && r.comps.empty()) {
    full += u'\\';
  } else if (r.trailing && (!r.comps.empty() || (v.share && !v.shareName.empty()))) {
    full += u'\\';
  }
  return 0;
}

uint32_t GetVolumeHostRoot(std::u16string_view path, std::string& hostRoot) {
  Resolved r;
  if (uint32_t err = Resolve(path, r)) return err;
  return LookupVolume(r.volume, hostRoot);
}

uint32_t EngineToHost(std::u16string_view path, std::string& host) {
  Resolved r;
  if (uint32_t err = Resolve(path, r)) return err;
  if (uint32_t err = LookupVolume(r.volume, host)) return err;
  // A root of "/" is cleared so the joined path does not start with "//". With D mapped to
  // "/srv/data", "D:\a\..\b" gives "/srv/data/b".
  if (host == "/") host.clear();
  std::string utf8;
  for (const auto& comp : r.comps) {
    if (!Utf16ToUtf8Strict(comp, utf8)) return win::kNoUnicodeTranslation;
    host += '/';
    host += utf8;
  }
  // Only the host root "/" with no components reaches this point empty.
  if (host.empty()) host.push_back('/');
  return 0;
}

uint32_t HostToEngine(std::string_view hostPath, std::u16string& engine) {
  const std::string host = NormalizeHost(hostPath);
  if (host.empty()) return win::kInvalidName;
  Volumes& v = Map();
  size_t best = 0;
  bool found = false;
  std::u16string root;
  {
    std::shared_lock<std::shared_mutex> guard(v.lock);
    // Picks the longest mapped root that equals the host path or ends at a component boundary of
    // it. With C at "/" and D at "/srv/data", "/srv/data/x" goes to D, but "/srv/database" matches
    // only C. On equal length the first candidate stays: drives A to Z, then shares in table
    // order.
    auto consider = [&](const std::string& r, const std::u16string& engineRoot) {
      if (r.empty()) return;
      const bool under =
          r == "/" || host == r ||
          (host.size() > r.size() && host.compare(0, r.size(), r) == 0 && host[r.size()] == '/');
      if (!under || (found && r.size() <= best)) return;
      found = true;
      best = r.size();
      root = engineRoot;
    };
    for (int d = 0; d < 26; ++d) {
      consider(v.drive[d], std::u16string(1, static_cast<char16_t>(u'A' + d)) + u":");
    }
    for (const auto& s : v.shares) consider(s.host, u"\\\\" + s.server + u"\\" + s.share);
  }
  if (!found) return win::kPathNotFound;
  std::string_view rest(host);
  // Drops the root and the slash after it; the root "/" has no slash of its own to skip, and min()
  // covers a path equal to the root.
  rest.remove_prefix(best == 1 ? 1 : std::min(host.size(), best + 1));
  engine = root;
  std::u16string name;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!Utf8ToUtf16Strict(comp, name)) return win::kNoUnicodeTranslation;
    // A backslash is a separator in engine paths, so a host name holding one has no engine form.
    if (name.find(u'\\') != std::u16string::npos) return win::kInvalidName;
    engine += u'\\';
    engine += name;
  }
  // Only a bare drive ("C:") has two units here, and it gets the root separator. A failure in the
  // loop above returns with part of the path already in `engine`.
  if (engine.size() == 2) engine += u'\\';
  return 0;
}

bool GetDriveRoot(char16_t drive, std::string& hostFolder) {
  if (!IsDriveLetter(drive)) return false;
  Volumes& v = Map();
  std::shared_lock<std::shared_mutex> guard(v.lock);
  hostFolder = v.drive[UpperDriveLetter(drive) - u'A'];
  return !hostFolder.empty();
}

uint32_t GetMappedDriveMask() {
  Volumes& v = Map();
  std::shared_lock<std::shared_mutex> guard(v.lock);
  uint32_t mask = 0;
  for (int d = 0; d < 26; ++d) {
    // Bit d stands for drive 'A' + d, so only the low 26 bits can be set.
    if (!v.drive[d].empty()) mask |= 1u << d;
  }
  return mask;
}

}  // namespace bueng::platform
