// varnex: the command-line host of the bueng engine.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "Engine.h"

namespace varnex {
namespace {

int Usage(FILE* out) {
  std::fputs(
      "usage: varnex COMMAND [ARGS]\n"
      "\n"
      "  version                       show the engine version\n"
      "  explain CODE...               explain engine, Windows or HRESULT codes (0x20000069, 5)\n"
      "  help                          show this text\n",
      out);
  ExtraUsage(out);
  std::fputs("\nDrive C: stands for / unless BUENG_DRIVES maps the drives (C=/;D=/srv/data).\n",
             out);
  return out == stdout ? 0 : 2;
}

int Version(const Engine& engine) {
  std::printf("bueng engine version %u\n", engine.version());
  return 0;
}

int Explain(const Engine& engine, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs("varnex explain: name a code, for example 0x20000069\n", stderr);
    return 2;
  }
  int status = 0;
  for (const std::string& arg : args) {
    uint32_t code = 0;
    if (!ParseCode(arg, code)) {
      std::fprintf(stderr, "varnex explain: '%s' is not a number\n", arg.c_str());
      status = 2;
      continue;
    }
    const std::string text = engine.Explain(code);
    std::printf("0x%08X  %s\n", code, text.empty() ? "success" : text.c_str());
  }
  return status;
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
  using namespace varnex;
  const std::string command = argc > 1 ? argv[1] : "version";
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  if (command == "help" || command == "--help" || command == "-h") return Usage(stdout);

  Engine engine;
  std::string error;
  if (!engine.Load(argv[0], error)) {
    std::fprintf(stderr, "varnex: %s\n", error.c_str());
    return 1;
  }
  if (command == "version") return Version(engine);
  if (command == "explain") return Explain(engine, args);
  int status = 0;
  if (RunExtraCommand(engine, command, args, status)) return status;
  std::fprintf(stderr, "varnex: unknown command '%s'\n\n", command.c_str());
  return Usage(stderr);
}
