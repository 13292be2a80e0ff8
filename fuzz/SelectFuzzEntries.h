// Entry functions of the selection fuzz targets, shared with the regression test that replays the
// saved inputs (tests/select/FuzzRegressionTest.cpp). Each takes arbitrary bytes and aborts only
// when an invariant of the code under test breaks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "select/IclIo.h"
#include "select/InclExcl.h"

namespace bueng::fuzz {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

// The bytes as little-endian UTF-16 units.
inline std::u16string Units(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  return reader.Utf16(size / 2);
}

// One list file image through the reader; whatever it accepts must save and read back to the same
// lists, and the questions must answer without harm.
inline void ListFileImage(const uint8_t* data, size_t size) {
  CallContext ctx;
  RuleSet set;
  if (set.LoadFromBuffer(ctx, data, size, /*withoutBuiltIns=*/true) != 0) {
    Require(!set.HasList(RuleSet::List::kInclude));
    return;
  }
  size_t length = 0;
  if (set.SaveToBuffer(ctx, nullptr, &length) != 0) return;  // a rule the writer refuses
  std::vector<uint8_t> image(length);
  Require(set.SaveToBuffer(ctx, image.data(), &length) == 0 && length == image.size());
  RuleSet back;
  Require(back.LoadFromBuffer(ctx, image.data(), image.size(), true) == 0);
  Require(back.Rules(RuleSet::List::kInclude) == set.Rules(RuleSet::List::kInclude));
  Require(back.Rules(RuleSet::List::kExclude) == set.Rules(RuleSet::List::kExclude));
  for (const std::u16string& rule : set.Rules(RuleSet::List::kInclude)) {
    const size_t slash = rule.rfind(u'\\');
    if (slash == std::u16string::npos) continue;
    const std::u16string folder =
        u"C:" + rule.substr(slash < 2 ? slash : 2, slash < 2 ? 1 : slash - 1);
    (void)set.IsIncluded(folder, rule.substr(slash + 1));
    (void)set.MayHoldIncluded(folder);
  }
  (void)set.DriveHasRules(u'C');
}

// A list file image as given, and once more with a correct seal so that the fields behind the
// seal are explored too.
inline void ListFileInput(const uint8_t* data, size_t size) {
  ListFileImage(data, size);
  if (size <= 16) return;
  std::vector<uint8_t> sealed(data, data + size);
  CallContext ctx;
  Require(SealBuffer(ctx, sealed.data(), sealed.size()) == 0);
  ListFileImage(sealed.data(), sealed.size());
}

// A rule text: ParseRule's answer must be consistent, and a valid rule must select a path built
// from it (each "*" replaced by one character) and let the walk reach that path's folders.
inline void ParseRuleInput(const uint8_t* data, size_t size) {
  const std::u16string rule = Units(data, size);
  ParsedRule p;
  const int kind = ParseRule(rule, p);
  Require(kind == p.kind);
  if (kind == kRuleInvalid) {
    Require(p.error >= 1 && p.error <= 9);
    Require(p.errorPos >= 0 && static_cast<size_t>(p.errorPos) <= rule.size());
    return;
  }
  Require(kind == 1 || kind == 2 || kind == 3 || kind == 7);
  Require(p.error == 0);
  Require(p.folder.size() >= 1 && p.folder.front() == u'\\' && p.folder.back() == u'\\');
  Require(p.folder.find(u"\\\\") == std::u16string::npos);
  const bool folderStar = p.folder.find(u'*') != std::u16string::npos;
  const bool fileStar = p.file.find(u'*') != std::u16string::npos;
  Require(kind == (folderStar ? (fileStar ? 7 : 3) : (fileStar ? 2 : 1)));

  std::u16string folder = p.folder, name = p.file;
  for (char16_t& c : folder) c = c == u'*' ? u'x' : c;
  for (char16_t& c : name) c = c == u'*' ? u'x' : c;
  const char16_t drive = p.drive == u'*' ? u'C' : p.drive;
  CallContext ctx;
  RuleSet set;
  Require(set.LoadIncludes(ctx, {rule}, /*withoutBuiltIns=*/true) == 0);
  const std::u16string path = std::u16string(1, drive) + u":" + folder;
  // A rule for every drive needs an exclude rule that names the drive; this one names a file
  // beside the selected one.
  if (p.drive == u'*') set.ReplaceRule(RuleSet::List::kExclude, {}, path + name + u"y");
  Require(set.DriveHasRules(drive));
  Require(set.IsIncluded(path, name));
  for (size_t end = 3; end <= path.size(); ++end) {
    if (path[end - 1] == u'\\') Require(set.MayHoldIncluded(path.substr(0, end)));
  }
}

}  // namespace bueng::fuzz
