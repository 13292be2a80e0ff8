/*
 * Implements `varnex-server verify`. After opening the state folder it pages through the store's
 * keys, kPageKeys at a time. For each object it takes the size and reads it whole into a sink that
 * only counts bytes, collecting every object that fails or reads short. The counts and problems
 * are then printed as text or as one JSON document, and any problem makes the exit status 1.
 */
#include "varnex-server/VerifyCommand.h"

#include "base/ByteSource.h"
#include "server/SrvServer.h"
#include "server/Store.h"
#include "varnex-server/ServerCli.h"
#include "varnex/Output.h"

namespace varnex_server {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "VerifyCommand";

const char kCommand[] = "verify";

// Keys listed per page of the walk.
constexpr size_t kPageKeys = 1000;

// Counts what a read hands over and drops it.
class CountingSink final : public bueng::ByteSink {
 public:
  // Accepts every chunk, so a read fails only through the store's own error; the total is compared
  // with the stated size afterwards.
  uint32_t Put(bueng::CallContext&, const uint8_t*, size_t n) override {
    bytes += n;
    return 0;
  }
  uint64_t bytes = 0;
};

struct Problem {
  std::string key;
  std::string text;
};

}  // namespace

void VerifyHelp(FILE* out) {
  std::fputs(
      "usage: varnex-server verify --state DIR [--json]\n"
      "\n"
      "Walks the store of the state folder and reads every stored object whole, reporting each\n"
      "one that cannot be read or comes short of its size, and the count of objects and bytes\n"
      "read. The server does not record digests of what it stores yet, so a changed byte inside\n"
      "an object is not found: the walk proves that every object is there and readable. Exits\n"
      "with 1 when any object failed. Safe beside a running server (objects never change once\n"
      "stored).\n",
      out);
}

int VerifyCommand(const std::vector<std::string>& args) {
  Options o;
  // --state is the command's only own option and takes a value; --json and --help come from
  // ParseOptions.
  if (const int rc = ParseOptions(kCommand, args, {{"--state", true}}, o); rc != kExitOk) return rc;
  // The comma expression prints the help and then returns kExitOk.
  if (o.help()) return VerifyHelp(stdout), kExitOk;
  if (!o.operands.empty()) return UsageError(kCommand, "unexpected '" + o.operands[0] + "'");
  const std::string dir = StateFolder(kCommand, o);
  if (dir.empty()) return kExitUsage;
  bueng::SrvConfig config;
  bueng::SrvState state;
  if (!OpenState(kCommand, dir, config, state)) return kExitFailure;
  bueng::Store& store = *state.store;

  uint64_t objects = 0, bytes = 0;
  std::vector<Problem> problems;
  std::string after;
  for (;;) {
    bueng::CallContext ctx;
    std::vector<std::string> keys;
    // `after` is empty for the first page and holds the last key of the previous page afterwards.
    if (store.List(ctx, "", after, kPageKeys, keys) != 0)
      return Failure(kCommand, "cannot list the store's objects: " + ErrorText(ctx));
    for (const std::string& key : keys) {
      uint64_t size = 0;
      CountingSink sink;
      // Stat gives the size and the read then covers bytes 0 up to that size; if either fails, the
      // context holds the code.
      if (store.Stat(ctx, key, size) != 0 || store.Read(ctx, key, 0, size, sink) != 0) {
        // One deleted between the listing and the read is no problem: it is simply gone.
        if (ctx.GetCode() != bueng::kStoreAbsent) problems.push_back({key, ErrorText(ctx)});
        continue;
      }
      // A read that succeeds but hands over a different byte count than Stat reported is a problem
      // and stays out of the totals.
      if (sink.bytes != size) {
        problems.push_back(
            {key, "read " + std::to_string(sink.bytes) + " of " + std::to_string(size) + " bytes"});
        continue;
      }
      ++objects;
      bytes += size;
    }
    // A page shorter than kPageKeys is the last; a full page is followed by another request, which
    // may come back empty.
    if (keys.size() < kPageKeys) break;
    after = keys.back();
  }

  if (o.json()) {
    varnex::Json json;
    json.Open()
        .Field("objects", objects)
        .Field("bytes", bytes)
        .Flag("digestsChecked", false)
        .OpenArray("problems");
    for (const Problem& p : problems)
      json.Open().Field("key", p.key).Field("error", p.text).Close();
    json.CloseArray().Close().Print();
  } else {
    for (const Problem& p : problems)
      std::printf("unreadable %s: %s\n", p.key.c_str(), varnex::Shown(p.text).c_str());
    std::string summary =
        varnex::Counted(objects, "object") + " read whole (" + varnex::HumanSize(bytes) + ")";
    if (!problems.empty()) summary += ", " + varnex::Counted(problems.size(), "failure");
    std::printf("%s\n", summary.c_str());
  }
  return problems.empty() ? kExitOk : kExitFailure;
}

}  // namespace varnex_server
