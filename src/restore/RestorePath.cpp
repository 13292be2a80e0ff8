/*
 * Checks restore paths before anything is created and turns them into a RestoreTarget: the host
 * path of a root folder, a relative part, and how links along it are resolved. StripLongPathPrefix
 * removes the "\\?\" forms. SplitRoot separates a drive or server-share root. IsPlainRelativePath
 * rejects empty, "." and ".." names, NULs and drive-like starts. MakeTarget converts both parts
 * through the platform. TargetBelow places a part beneath a destination folder with kBeneath;
 * TargetAt takes a stored absolute path with kFollowTrusted.
 */
#include "restore/RestorePath.h"

#include "base/CallContext.h"
#include "platform/BeneathRoot.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "RestorePath";

bool IsSeparator(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Splits an absolute path (prefix already stripped) into its root ("X:" or "\\server\share")
// and the rest after the root's separator; false when it has no such root.
bool SplitRoot(std::u16string_view path, std::u16string_view& root, std::u16string_view& rest) {
  if (path.size() >= 2 && platform::IsDriveLetter(path[0]) && path[1] == u':') {
    // A drive-relative form such as "C:foo" is rejected. "C:" alone or "C:\" gives an empty rest.
    if (path.size() > 2 && !IsSeparator(path[2])) return false;
    root = path.substr(0, 2);
    rest = path.size() > 3 ? path.substr(3) : std::u16string_view();
    return true;
  }
  if (path.size() < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
  size_t server = 2;
  while (server < path.size() && !IsSeparator(path[server])) ++server;
  // An empty server name ("\\\share") or a server with no separator after it ("\\srv") has no
  // root.
  if (server == 2 || server >= path.size()) return false;
  size_t share = server + 1;
  while (share < path.size() && !IsSeparator(path[share])) ++share;
  if (share == server + 1) return false;
  const std::u16string_view serverName = path.substr(2, server - 2);
  const std::u16string_view shareName = path.substr(server + 1, share - server - 1);
  // The server and share names may not be "." or "..", nor contain a colon, a NUL or a question
  // mark.
  for (std::u16string_view name : {serverName, shareName}) {
    if (name == u"." || name == u".." || name.find(u':') != name.npos ||
        name.find(u'\0') != name.npos || name.find(u'?') != name.npos)
      return false;
  }
  root = path.substr(0, share);
  // Example: "\\srv\share\a\b" gives root "\\srv\share" and rest "a\b", while "\\srv\share\" gives
  // an empty rest.
  rest = share + 1 < path.size() ? path.substr(share + 1) : std::u16string_view();
  return true;
}

// A target from the engine path of its root folder and a checked relative part.
uint32_t MakeTarget(CallContext& ctx, const std::u16string& folder, std::u16string_view rest,
                    std::u16string_view shown, platform::Resolve resolve, RestoreTarget& target) {
  std::string host;
  if (const uint32_t err = platform::EngineToHost(folder, host))
    return BU_FAIL_TEXTS(ctx, err, std::u16string(shown).c_str());
  std::string relative;
  if (!platform::HostRelativePath(rest, relative))
    return BU_FAIL_TEXTS(ctx, win::kInvalidName, std::u16string(shown).c_str());
  target.hostRoot = std::move(host);
  target.relative = std::move(relative);
  target.resolve = resolve;
  return 0;
}

}  // namespace

std::u16string StripLongPathPrefix(std::u16string_view path) {
  // "\\?\UNC\srv\share" becomes "\\srv\share"; the 8 units skipped are the prefix.
  if (path.starts_with(u"\\\\?\\UNC\\")) return u"\\\\" + std::u16string(path.substr(8));
  if (path.starts_with(u"\\\\?\\")) return std::u16string(path.substr(4));
  return std::u16string(path);
}

bool IsPlainRelativePath(std::u16string_view part) {
  if (part.empty()) return false;
  // A part that begins as a drive does ("C:", "C:x") could be read as another root.
  if (part.size() >= 2 && platform::IsDriveLetter(part[0]) && part[1] == u':') return false;
  size_t start = 0;
  // The loop runs to i == size so that the last name is checked. A trailing or doubled separator
  // yields an empty name and fails.
  for (size_t i = 0; i <= part.size(); ++i) {
    // A colon inside a name is an ordinary character of a Linux name, as the backup took it.
    if (i < part.size() && !IsSeparator(part[i])) {
      if (part[i] == u'\0') return false;
      continue;
    }
    const std::u16string_view name = part.substr(start, i - start);
    if (name.empty() || name == u"." || name == u"..") return false;
    start = i + 1;
  }
  return true;
}

bool IsAbsoluteTarget(std::u16string_view path, bool rootAllowed) {
  const std::u16string stripped = StripLongPathPrefix(path);
  std::u16string_view root, rest;
  if (!SplitRoot(stripped, root, rest)) return false;
  // A bare root passes only when the caller allows it.
  if (rest.empty()) return rootAllowed;
  return IsPlainRelativePath(rest);
}

uint32_t TargetBelow(CallContext& ctx, std::u16string_view folder, std::u16string_view part,
                     RestoreTarget& target) {
  ctx.ClearError();
  const std::u16string stripped = StripLongPathPrefix(folder);
  std::u16string_view root, rest;
  if (!SplitRoot(stripped, root, rest) || (!rest.empty() && !IsPlainRelativePath(rest)) ||
      !IsPlainRelativePath(part))
    return BU_FAIL_TEXTS(ctx, win::kInvalidName, std::u16string(folder).c_str(),
                         std::u16string(part).c_str());
  // Example: root "C:" with rest "Out" gives "C:\Out". A share root with an empty rest gives
  // "\\srv\share\".
  std::u16string engineFolder(root);
  engineFolder.push_back(u'\\');
  engineFolder.append(rest);
  BU_TRY(ctx, MakeTarget(ctx, engineFolder, part, folder, platform::Resolve::kBeneath, target));
  return 0;
}

uint32_t TargetAt(CallContext& ctx, std::u16string_view path, RestoreTarget& target) {
  ctx.ClearError();
  const std::u16string stripped = StripLongPathPrefix(path);
  std::u16string_view root, rest;
  if (!SplitRoot(stripped, root, rest) || !IsPlainRelativePath(rest))
    return BU_FAIL_TEXTS(ctx, win::kInvalidName, std::u16string(path).c_str());
  std::u16string rootFolder(root);
  // "C:" becomes "C:\" so that it names the root folder.
  if (rootFolder.size() == 2) rootFolder.push_back(u'\\');  // "X:\"; a share root as it is
  BU_TRY(ctx, MakeTarget(ctx, rootFolder, rest, path, platform::Resolve::kFollowTrusted, target));
  return 0;
}

}  // namespace bueng
