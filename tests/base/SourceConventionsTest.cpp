// Conventions of the source tree that no compiler checks: module tags, the engine's code names,
// which layer reads the environment and which one sees the host's types.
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

std::string ReadSource(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sources below src/ with one of the extensions, by path relative to src/.
std::vector<fs::path> Sources(std::initializer_list<const char*> extensions) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot)) {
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
// bring the host's types along), nor names a host type.
TEST(SourceConventions, HostTypesStayInTheInterfaceLayer) {
  const std::regex host(R"re(#\s*include\s*[<"](bueng/bueng\.h|engine/[^">]*)[>"])re");
  const std::regex hostType(R"re(\bBuEng[A-Z]\w*)re");
  for (const fs::path& file : Sources({".cpp", ".h"})) {
    if (fs::relative(file, kSourceRoot).begin()->string() == "engine") continue;
    const std::string text = ReadSource(file);
    EXPECT_FALSE(std::regex_search(text, host)) << file;
    std::smatch type;
    EXPECT_FALSE(std::regex_search(text, type, hostType)) << file << ": " << type.str();
  }
}

}  // namespace
}  // namespace bueng
