// varnex check: the medium's catalog copy is sound, and every file of a set's newest revision
// has its copy on the medium, of the size (and with --read-data the MD5) its entry record gives.
// The copy of C:\dir\name lies at MEDIUM/Drive_C/dir/name. Someone else may have written the
// medium: each copy is opened beneath it without following links, and only a regular file is
// measured and read.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Advice.h"
#include "MediaCommands.h"
#include "MediumFile.h"
#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "MediaCheck";

// The medium's copy of a file given by its folder path (C:\dir\) and name, relative to the
// medium's folder; empty for a path without a drive letter.
std::string CopyPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.size() < 2 || folder[1] != u':') return {};
  std::string path = std::string("Drive_") + static_cast<char>(folder[0] & ~0x20);
  const std::string rest = ToHostText((folder.substr(2) + name).c_str());
  for (const char c : rest) path += c == '\\' ? '/' : c;
  return path;
}

// The MD5 of an open file, read from its start.
bool Md5OfFile(int fd, unsigned char digest[16]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return false;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 16;
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether an entry's variables (u16 count, count u16 sizes, the items back to back) hold the
// engine's Linux metadata item ("BXPM", u16 version, u8 kind) of a kind other than a regular
// file: a symbolic link, FIFO, device or socket, which a backup keeps without data and without a
// copy on the medium.
bool KeptWithoutData(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length < 2) return false;
  const size_t count = bytes[0] | size_t{bytes[1]} << 8;
  size_t at = 2 + 2 * count;
  if (at > length) return false;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = bytes[2 + 2 * i] | size_t{bytes[3 + 2 * i]} << 8;
    if (size > length - at) return false;
    if (size >= 7 && std::memcmp(bytes + at, "BXPM", 4) == 0) return bytes[at + 6] > 2;
    at += size;
  }
  return false;
}

// The name of the catalog copy a backup keeps in the medium's folder.
constexpr char kMediumCatalogName[] = "backup.vdb";

// Checks the medium's catalog copy: a regular file reached beneath the medium without a link,
// whose seal and header the engine finds sound. False with what is wrong ("missing", "damaged:
// A...", ...) in `problem`.
bool CheckMediumCatalog(const MediaContext& context, int mediumFd, const std::string& host,
                        std::string& problem) {
  problem.clear();
  const MediumFile opened = OpenMediumFile(mediumFd, kMediumCatalogName);
  const Descriptor held{opened.fd};
  switch (opened.state) {
    case MediumFileState::kMissing:
      problem = "missing";
      return false;
    case MediumFileState::kNotRegular:
      problem = "not a regular file on the medium";
      return false;
    case MediumFileState::kUnreadable:
      problem = "unreadable";
      return false;
    case MediumFileState::kOpened:
      break;
  }
  std::u16string path;
  if (context.engine.HostToEnginePath(host, path) != 0) {
    problem = "on no mapped drive";
    return false;
  }
  if (const uint32_t rc = context.engine.VerifyCatalog(path)) {
    problem = "damaged: " + context.engine.Explain(rc);
    return false;
  }
  return true;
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
  // The medium's folder as the user named it; nothing below it is followed.
  const Descriptor mediumFolder{::open(mediumHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (mediumFolder.fd < 0) {
    std::fprintf(stderr, "varnex %s: cannot open the medium %s: %s\n", cmd,
                 Shown(mediumHost).c_str(), std::strerror(errno));
    return kExitFailure;
  }
  const auto& ops = context.engine.ops();
  BuEngInterface* api = context.engine.api();
  const char16_t* m = medium.root.c_str();
  const char16_t* l = medium.location.c_str();

  // The medium's catalog copy is what another machine (or this one, once its base folder is
  // lost) browses and restores from: it is checked first, whatever the base folder holds.
  std::string catalogProblem;
  const std::string catalogCopy = mediumHost + "/" + kMediumCatalogName;
  if (!CheckMediumCatalog(context, mediumFolder.fd, catalogCopy, catalogProblem))
    std::fprintf(stderr, "varnex %s: the medium's catalog copy %s is %s\n", cmd,
                 Shown(catalogCopy).c_str(), catalogProblem.c_str());

  BuEngFolderTotals direct{}, subtree{};
  if (uint32_t rc = ops.GetFolderInfo(api, m, l, set.c_str(), u"", &direct, &subtree))
    return FailReading(context, medium, options.Value("--from"), "set " + ToHostText(set.c_str()),
                       rc);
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
      return FailReading(context, medium, options.Value("--from"),
                         "files of set " + ToHostText(set.c_str()), rc);
  }
  const bool readData = options.Has("--read-data");
  uint64_t checked = 0, bytes = 0;
  Json json;
  json.Open().Field("command", cmd).Field("set", ToHostText(set.c_str()));
  json.Field("catalogCopy", catalogCopy).Field("catalogCopyProblem", catalogProblem);
  json.OpenArray("problems");
  uint64_t problems = catalogProblem.empty() ? 0 : 1;
  const auto report = [&](const std::string& file, const std::string& copy, const char* what) {
    ++problems;
    json.Open().Field("path", file).Field("copy", copy).Field("problem", what).Close();
    if (!context.global.json)
      std::printf("%s: %s (%s)\n", what, Shown(file).c_str(), Shown(copy).c_str());
  };
  // Empty files without a copy whose variables may say that they are kept without data: asked
  // again below with room for their variables.
  struct Unseen {
    uint32_t index;
    std::string file;
    std::string copy;
  };
  std::vector<Unseen> unseen;
  for (uint32_t i = 0; i < count; ++i) {
    const BuEngCatalogEntryRecord& e = entries[i];
    if (e.state != BUENG_ENTRY_STATE_PRESENT) continue;
    std::u16string folder(e.folderPath);
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    std::string file;
    if (context.engine.EngineToHostPath(folder + e.name, file) != 0)
      file = ToHostText((folder + e.name).c_str());
    const std::string relative = CopyPath(folder, e.name);
    const std::string copy = relative.empty() ? std::string() : mediumHost + "/" + relative;
    ++checked;
    bytes += e.size;
    const MediumFile opened = relative.empty() ? MediumFile{MediumFileState::kMissing}
                                               : OpenMediumFile(mediumFolder.fd, relative);
    const Descriptor held{opened.fd};
    if (opened.state == MediumFileState::kMissing) {
      if (e.size == 0 && e.variablesLength > 0) {
        unseen.push_back({i, file, copy});
      } else {
        report(file, copy, "missing");
      }
      continue;
    }
    if (opened.state == MediumFileState::kNotRegular) {
      report(file, copy, "not a regular file on the medium");
      continue;
    }
    if (opened.state != MediumFileState::kOpened) {
      report(file, copy, "unreadable");
      continue;
    }
    if (opened.size != e.size) {
      report(file, copy, "size differs");
      continue;
    }
    if (readData) {
      unsigned char digest[16];
      if (!Md5OfFile(held.fd, digest)) {
        report(file, copy, "unreadable");
      } else if (std::memcmp(digest, e.md5, 16) != 0) {
        report(file, copy, "contents differ");
      }
    }
  }
  if (!unseen.empty()) {
    std::vector<std::vector<uint8_t>> variables(unseen.size());
    for (size_t u = 0; u < unseen.size(); ++u) {
      BuEngCatalogEntryRecord& e = entries[unseen[u].index];
      variables[u].resize(e.variablesLength);
      e.variables = variables[u].data();
      e.variablesCapacity = e.variablesLength;
    }
    const bool asked = ops.GetFolderEntries(api, m, l, set.c_str(), u"", 1, 0, count,
                                            entries.data(), nullptr) == 0;
    for (size_t u = 0; u < unseen.size(); ++u) {
      const BuEngCatalogEntryRecord& e = entries[unseen[u].index];
      if (asked && KeptWithoutData(e.variables, e.variablesLength)) {
        --checked;
        continue;
      }
      report(unseen[u].file, unseen[u].copy, "missing");
    }
  }
  json.CloseArray().Field("files", checked).Field("bytes", bytes).Flag("readData", readData);
  json.Close();
  if (context.global.json) {
    json.Print();
  } else if (!context.global.quiet) {
    std::printf("checked %s (%s)%s: %s\n", Counted(checked, "file").c_str(),
                HumanSize(bytes).c_str(), readData ? " with their contents" : "",
                Counted(problems, "problem").c_str());
  }
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace varnex
