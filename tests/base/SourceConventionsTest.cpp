// Conventions of the source tree that no compiler checks: module tags, the engine's code names,
// which layer reads the environment, which one sees the host's types, and the order of the areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace bueng {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(BUENG_SOURCE_DIR) / "src";
const fs::path kToolsRoot = fs::path(BUENG_SOURCE_DIR) / "tools";
const fs::path kTestsRoot = fs::path(BUENG_SOURCE_DIR) / "tests";

// The areas from the bottom up. Areas of one rank are siblings and do not include each other:
// backup and restore; session (the client's drivers) and server (the reference server's core).
const std::map<std::string, int> kAreaRank = {
    {"platform", 0}, {"base", 1},   {"settings", 2}, {"select", 3}, {"catalog", 4},
    {"archive", 5},  {"media", 6},  {"comm", 7},     {"backup", 8}, {"restore", 8},
    {"session", 9},  {"server", 9}, {"engine", 10},
};

// The one include that points up: the platform layer's raw form of encrypted files is written
// with the byte codec, a header of base with no code of its own.
bool IsDocumentedException(const std::string& from, const std::string& header) {
  return from == "platform" && header == "base/ByteCodec.h";
}

// The first folder of a path below `root`.
std::string AreaOf(const fs::path& file, const fs::path& root) {
  return fs::relative(file, root).begin()->string();
}

std::string ReadSource(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sources below `root` (src/ unless told) with one of the extensions.
std::vector<fs::path> Sources(std::initializer_list<const char*> extensions,
                              const fs::path& root = kSourceRoot) {
  std::vector<fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    for (const char* ext : extensions)
      if (entry.path().extension() == ext) files.push_back(entry.path());
  }
  return files;
}

// Every module tag names its own file, so a failure site says where it happened, and no two
// files share one.
TEST(SourceConventions, ModuleTagsAreUniqueAndNameTheirFile) {
  const std::regex tag(R"re(kModule\[\]\s*=\s*"([^"]*)")re");
  std::map<std::string, fs::path> seen;
  for (const fs::path& file : Sources({".cpp"})) {
    const std::string text = ReadSource(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      EXPECT_EQ(name, file.stem().string()) << file;
      const auto [at, fresh] = seen.emplace(name, file);
      EXPECT_TRUE(fresh) << name << " in " << file << " and " << at->second;
    }
  }
  EXPECT_GT(seen.size(), 10u);  // the sources were found
}

// One name per engine code: a value with two names splits its uses and its meaning.
TEST(SourceConventions, EngineCodesHaveOneNameEach) {
  const std::string text = ReadSource(kSourceRoot / "base" / "EngineCodes.h");
  const std::regex named(R"re(constexpr\s+uint32_t\s+(k\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+))re");
  std::map<unsigned long, std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), named);
       it != std::sregex_iterator(); ++it) {
    const unsigned long value = std::stoul((*it)[2], nullptr, 0);
    const auto [at, fresh] = names.emplace(value, (*it)[1]);
    EXPECT_TRUE(fresh) << std::hex << value << " is " << at->second << " and " << (*it)[1];
  }
  EXPECT_GT(names.size(), 10u);
}

// The environment is read through the platform layer only.
TEST(SourceConventions, OnlyThePlatformLayerReadsTheEnvironment) {
  const std::regex read(R"(\bgetenv\s*\(|\benviron\b)");
  for (const fs::path& file : Sources({".cpp", ".h"})) {
    if (fs::relative(file, kSourceRoot).begin()->string() == "platform") continue;
    EXPECT_FALSE(std::regex_search(ReadSource(file), read)) << file;
  }
}

// The host's types belong to the interface layer: other layers keep their own and src/engine
// converts. Outside it no file includes the host header or an interface-layer header (which would
// bring the host's types along), nor names a host type. The same holds for the tools that are not
// hosts (varnex is a host: it speaks the C header only).
TEST(SourceConventions, HostTypesStayInTheInterfaceLayer) {
  const std::regex host(R"re(#\s*include\s*[<"](bueng/bueng\.h|engine/[^">]*)[>"])re");
  const std::regex hostType(R"re(\bBuEng[A-Z]\w*)re");
  std::vector<fs::path> files;
  for (const fs::path& file : Sources({".cpp", ".h"}))
    if (AreaOf(file, kSourceRoot) != "engine") files.push_back(file);
  for (const fs::path& file : Sources({".cpp", ".h"}, kToolsRoot))
    if (AreaOf(file, kToolsRoot) != "varnex") files.push_back(file);
  for (const fs::path& file : files) {
    const std::string text = ReadSource(file);
    EXPECT_FALSE(std::regex_search(text, host)) << file;
    std::smatch type;
    EXPECT_FALSE(std::regex_search(text, type, hostType)) << file << ": " << type.str();
  }
}

// Dependencies point one way: an area includes its own headers and those of lower areas only,
// so that every area builds, tests and links without the ones above it.
TEST(SourceConventions, AnAreaIncludesOnlyLowerAreas) {
  const std::regex include(R"re(#\s*include\s*"((\w+)/[^"]*)")re");
  size_t seen = 0;
  for (const fs::path& file : Sources({".cpp", ".h"})) {
    const std::string from = AreaOf(file, kSourceRoot);
    const auto fromRank = kAreaRank.find(from);
    ASSERT_NE(fromRank, kAreaRank.end()) << "an area without a place in the order: " << from;
    const std::string text = ReadSource(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include);
         it != std::sregex_iterator(); ++it) {
      const std::string header = (*it)[1];
      const auto to = kAreaRank.find((*it)[2]);
      if (to == kAreaRank.end() || to->first == from) continue;
      ++seen;
      if (IsDocumentedException(from, header)) continue;
      EXPECT_LT(to->second, fromRank->second) << file << " includes " << header;
    }
  }
  EXPECT_GT(seen, 100u);  // the includes were found
}

// The reference server's core is linked by its daemon and its tests only: nothing else includes
// it, least of all the engine library.
TEST(SourceConventions, NothingIncludesTheServerCore) {
  const std::regex server(R"re(#\s*include\s*"server/)re");
  std::vector<fs::path> files;
  for (const fs::path& file : Sources({".cpp", ".h", ".c"}))
    if (AreaOf(file, kSourceRoot) != "server") files.push_back(file);
  for (const fs::path& file : Sources({".cpp", ".h", ".c"}, kToolsRoot))
    if (AreaOf(file, kToolsRoot) != "varnex-server") files.push_back(file);
  for (const fs::path& file : Sources({".cpp", ".h", ".c"}, kTestsRoot))
    if (AreaOf(file, kTestsRoot) != "server") files.push_back(file);
  for (const fs::path& file : files)
    EXPECT_FALSE(std::regex_search(ReadSource(file), server)) << file;
}

}  // namespace
}  // namespace bueng
