// Selection totals of an include-everything rule over a real tree, mapped as drive U.
//   BENCH_TREE   the host folder to walk (default /usr)
// Run through bench/selection.sh to compare with find and to see the peak memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/CallContext.h"
#include "platform/VolumeMap.h"
#include "select/InclExcl.h"
#include "select/InclStat.h"

namespace {

void BM_SelectionTotals(benchmark::State& state) {
  const char* tree = std::getenv("BENCH_TREE");
  char folder[] = "/tmp/bench-selection-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  (void)bueng::platform::SetDriveRoot(u"U", tree && *tree ? tree : "/usr");
  (void)bueng::platform::SetDriveRoot(u"T", folder);
  bueng::CallContext ctx;
  bueng::RuleSet rules;
  rules.LoadEmpty();
  rules.ReplaceRule(bueng::RuleSet::List::kInclude, {}, u"U:\\*\\*");
  if (rules.Save(ctx, u"T:\\bench.ICL") != 0) {
    state.SkipWithError("cannot write the rule file");
    return;
  }
  bueng::SelectionResult result;
  for (auto _ : state) {
    if (bueng::SelectionTotals(ctx, u"T:\\bench.ICL", result) != 0) {
      state.SkipWithError("SelectionTotals failed");
      break;
    }
  }
  state.counters["files"] = static_cast<double>(result.files);
  state.counters["bytes"] = static_cast<double>(result.bytes);
  unlink((std::string(folder) + "/bench.ICL").c_str());
  rmdir(folder);
}
BENCHMARK(BM_SelectionTotals)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
