#include "reliability/FaultSweep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace bueng::test {
namespace {

namespace faults = platform::faults;

struct Tally {
  uint32_t runs = 0;
  uint32_t injected = 0;   // runs in which the fault fired
  uint32_t failed = 0;     // ... and the operation failed
  uint32_t survived = 0;   // ... and the operation still succeeded (checked as a success)
  uint32_t lost = 0;       // violations found
  uint32_t followUps = 0;  // fault-free runs after a failure that succeeded and checked
};

struct Row {
  std::string operation, op, err;
  Tally tally;
};

class Table {
 public:
  Tally& RowFor(const std::string& operation, const std::string& op, const std::string& err) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Row& r : rows_)
      if (r.operation == operation && r.op == op && r.err == err) return r.tally;
    rows_.push_back({operation, op, err, {}});
    return rows_.back().tally;
  }
  bool Empty() const { return rows_.empty(); }
  static std::string Header() {
    return "| operation | fault | errno | runs | failures injected | failed | succeeded despite "
           "fault | data lost | follow-up succeeded |\n"
           "|---|---|---|---|---|---|---|---|---|\n";
  }
  std::string Rows() const {
    std::ostringstream out;
    for (const Row& r : rows_) {
      const Tally& t = r.tally;
      out << "| " << r.operation << " | " << r.op << " | " << r.err << " | " << t.runs << " | "
          << t.injected << " | " << t.failed << " | " << t.survived << " | " << t.lost << " | "
          << t.followUps << " |\n";
    }
    return out.str();
  }

 private:
  std::mutex lock_;
  std::vector<Row> rows_;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Prints the table when the program ends; each test program run (ctest runs one test case per
// process) appends its rows to the report file, which gets the header when it is new.
class ReportEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    Table& table = TheTable();
    if (table.Empty()) return;
    const std::string rows = table.Rows();
    std::printf("\nFaults injected per operation\n\n%s%s\n", Table::Header().c_str(), rows.c_str());
    const char* file = std::getenv("BUENG_RELIABILITY_REPORT");
    if (!file || !*file) return;
    std::error_code ec;
    const bool fresh =
        !std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0;
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << (fresh ? Table::Header() : std::string()) + rows;
  }
};

[[maybe_unused]] ::testing::Environment* const kReport =
    ::testing::AddGlobalTestEnvironment(new ReportEnvironment);

const char* OpName(faults::Op op) {
  switch (op) {
    case faults::Op::Open:
      return "Open";
    case faults::Op::Read:
      return "Read";
    case faults::Op::Write:
      return "Write";
    case faults::Op::Rename:
      return "Rename";
    case faults::Op::Delete:
      return "Delete";
    case faults::Op::Mkdir:
      return "Mkdir";
    case faults::Op::Sync:
      return "Sync";
  }
  return "?";
}

// Whether the run reached the n-th call of `op`, where the fault was armed. Disarms everything.
bool Fired(faults::Op op, uint32_t n) {
  const bool reached = faults::Calls(op) >= n;
  faults::Reset();
  return reached;
}

// Fails the test for each violation; answers their number.
uint32_t Report(const Violations& found, const std::string& where) {
  for (const std::string& v : found) ADD_FAILURE() << where << ": " << v;
  return static_cast<uint32_t>(found.size());
}

}  // namespace

void Sweep(const SweepOperation& operation) {
  faults::ScopedReset reset;
  for (const faults::Op op : operation.ops) {
    // One failed call of each kind; for writes also a disk that stays full from the n-th write on
    // (every later write fails too, as on a real full disk).
    struct Kind {
      int err;
      bool stays;
    };
    std::vector<Kind> kinds = {{EIO, false}, {ENOSPC, false}};
    if (op == faults::Op::Write) kinds.push_back({ENOSPC, true});
    for (const auto [err, stays] : kinds) {
      const std::string errName = err == EIO ? "EIO" : stays ? "ENOSPC, stays full" : "ENOSPC";
      Tally& tally = TheTable().RowFor(operation.name, OpName(op), errName);
      bool reachedEnd = false;
      for (uint32_t n = 1; n <= operation.maxRuns && !reachedEnd; ++n) {
        std::ostringstream where;
        where << operation.name << ", " << OpName(op) << " #" << n << " " << errName;
        faults::Reset();
        operation.reset();
        faults::Arm(op, n, err, stays);
        const SweepRun run = operation.run();
        const bool fired = Fired(op, n);
        ++tally.runs;
        Violations found;
        if (!fired) {
          // The run no longer reached the n-th call: it must have succeeded.
          reachedEnd = true;
          EXPECT_FALSE(run.failed)
              << where.str() << ": failed without a fault, code " << std::hex << run.code;
          operation.checkSucceeded(found);
          tally.lost += Report(found, where.str());
          break;
        }
        ++tally.injected;
        if (!run.failed) {
          ++tally.survived;
          operation.checkSucceeded(found);
          tally.lost += Report(found, where.str() + " (succeeded despite the fault)");
          continue;
        }
        ++tally.failed;
        where << " (code " << std::hex << run.code << std::dec << ")";
        EXPECT_TRUE(run.code != 0 || run.reported != 0) << where.str();
        EXPECT_TRUE(run.traced) << where.str() << ": the failure names no site";
        operation.checkFailed(found);
        tally.lost += Report(found, where.str() + " (after the failure)");
        // The same operation without a fault picks up from there.
        const SweepRun again = operation.run();
        Violations next;
        if (again.failed) next.push_back("the fault-free run after it failed too");
        operation.checkSucceeded(next);
        tally.lost += Report(next, where.str() + " (the run after it)");
        if (next.empty()) ++tally.followUps;
      }
      EXPECT_TRUE(reachedEnd) << operation.name << ", " << OpName(op) << " " << errName
                              << ": still failing after " << operation.maxRuns << " runs";
    }
  }
}

}  // namespace bueng::test
