// The sweep driver of the fault tests: one operation is run again and again from the same
// starting state while the platform layer fails its n-th open, read, write, rename, delete,
// folder creation or flush (n = 1, 2, ... until the operation no longer reaches the fault). After
// each failed run the state is checked, then the operation is run once more without a fault and
// must succeed. The counts go to a process-wide table that is printed as markdown when the test
// program ends (and appended to the file named by BUENG_RELIABILITY_REPORT).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Faults.h"

namespace bueng::test {

// Problems found in one check; each is one piece of lost or damaged data.
using Violations = std::vector<std::string>;

// What one run of an operation gave back.
struct SweepRun {
  uint32_t code = 0;      // the operation's code
  bool failed = false;    // the operation failed (a code, or a file reported as failed)
  bool traced = false;    // the failure's context names the site where it arose
  uint32_t reported = 0;  // files reported as failed (an operation that goes on past them)
};

struct SweepOperation {
  std::string name;
  // Puts the starting state back (called with no fault armed).
  std::function<void()> reset;
  // Runs the operation once.
  std::function<SweepRun()> run;
  // After a failed run: what must still hold.
  std::function<void(Violations&)> checkFailed;
  // After a successful run: the result is whole and correct.
  std::function<void(Violations&)> checkSucceeded;
  std::vector<platform::faults::Op> ops = {
      platform::faults::Op::Open,   platform::faults::Op::Read,   platform::faults::Op::Write,
      platform::faults::Op::Rename, platform::faults::Op::Delete, platform::faults::Op::Mkdir,
      platform::faults::Op::Sync};
  uint32_t maxRuns = 3000;  // per (op, errno): a sweep that never ends is a failure
};

// Sweeps `operation` over every op of it with EIO and ENOSPC, and over its writes with a disk that
// stays full from the n-th write on; failures are reported through gtest, the counts go to the
// table.
void Sweep(const SweepOperation& operation);

}  // namespace bueng::test
