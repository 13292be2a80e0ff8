// varnex check: every file of a set's newest revision has its copy on the medium, of the size
// (and with --read-data the MD5) its entry record gives. The copy of C:\dir\name lies at
// MEDIUM/Drive_C/dir/name.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "MediaCommands.h"
#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "MediaCheck";

namespace fs = std::filesystem;

// The medium's copy of a file given by its folder path (C:\dir\) and name; empty for a path
// without a drive letter.
std::string CopyPath(const std::string& medium, const std::u16string& folder,
                     const std::u16string& name) {
  if (folder.size() < 2 || folder[1] != u':') return {};
  std::string path = medium + "/Drive_" + static_cast<char>(folder[0] & ~0x20);
  const std::string rest = ToHostText((folder.substr(2) + name).c_str());
  for (const char c : rest) path += c == '\\' ? '/' : c;
  return path;
}

bool Md5OfFile(const std::string& path, unsigned char digest[16]) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1)
      return false;
  }
  if (in.bad()) return false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 16;
}

}  // namespace

int RunCheck(const MediaContext& context, const std::vector<std::string>& args) {
  const char* const cmd = "check";
  Options options;
  if (const int rc = ParseMediaOptions(cmd, args, options)) return rc;
  if (!options.Has("--from")) return UsageError(cmd, "name the medium with --from MEDIUM");
  if (!options.operands.empty()) return UsageError(cmd, "takes no operands");
  const std::u16string set = ToEngineText(options.Value("--set", "default"));
  Medium medium;
  if (!MediumPath(context, cmd, options.Value("--from"), MediumUse::kRead, medium))
    return kExitFailure;
  const std::string mediumHost = AbsoluteHostPath(options.Value("--from"));
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  const char16_t* m = medium.root.c_str();
  const char16_t* l = medium.location.c_str();

  BuEngFolderTotals direct{}, subtree{};
  if (uint32_t rc = ops.GetFolderInfo(api, m, l, set.c_str(), u"", &direct, &subtree))
    return Fail(context.engine, "set " + ToHostText(set.c_str()), rc);
  const uint32_t count = subtree.files;
  std::vector<BuEngCatalogEntryRecord> entries(count + 1);
  std::vector<std::u16string> folders(count + 1, std::u16string(BUENG_MAX_PATH, u'\0'));
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].folderPath = folders[i].data();
    entries[i].folderPathCapacity = BUENG_MAX_PATH;
  }
  if (count > 0) {
    if (uint32_t rc =
            ops.GetFolderEntries(api, m, l, set.c_str(), u"", 1, 0, count, entries.data(), nullptr))
      return Fail(context.engine, "files of set " + ToHostText(set.c_str()), rc);
  }
  const bool readData = options.Has("--read-data");
  uint64_t checked = 0, bytes = 0;
  Json json;
  json.Open().Field("command", cmd).Field("set", ToHostText(set.c_str())).OpenArray("problems");
  uint64_t problems = 0;
  const auto report = [&](const std::string& file, const std::string& copy, const char* what) {
    ++problems;
    json.Open().Field("path", file).Field("copy", copy).Field("problem", what).Close();
    if (!context.global.json) std::printf("%s: %s (%s)\n", what, file.c_str(), copy.c_str());
  };
  for (uint32_t i = 0; i < count; ++i) {
    const BuEngCatalogEntryRecord& e = entries[i];
    if (e.state != BUENG_ENTRY_STATE_PRESENT) continue;
    std::u16string folder(e.folderPath);
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    std::string file;
    if (context.engine.EngineToHostPath(folder + e.name, file) != 0)
      file = ToHostText((folder + e.name).c_str());
    const std::string copy = CopyPath(mediumHost, folder, e.name);
    ++checked;
    bytes += e.size;
    std::error_code ec;
    const uintmax_t size = copy.empty() ? 0 : fs::file_size(copy, ec);
    if (copy.empty() || ec) {
      report(file, copy, "missing");
      continue;
    }
    if (size != e.size) {
      report(file, copy, "size differs");
      continue;
    }
    if (readData) {
      unsigned char digest[16];
      if (!Md5OfFile(copy, digest)) {
        report(file, copy, "unreadable");
      } else if (std::memcmp(digest, e.md5, 16) != 0) {
        report(file, copy, "contents differ");
      }
    }
  }
  json.CloseArray().Field("files", checked).Field("bytes", bytes).Flag("readData", readData);
  json.Close();
  if (context.global.json) {
    json.Print();
  } else if (!context.global.quiet) {
    std::printf("checked %llu files (%s)%s: %llu problem%s\n",
                static_cast<unsigned long long>(checked), HumanSize(bytes).c_str(),
                readData ? " with their contents" : "", static_cast<unsigned long long>(problems),
                problems == 1 ? "" : "s");
  }
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace varnex
