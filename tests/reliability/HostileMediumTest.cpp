// A medium someone else can write: symbolic links and special files planted at each level of the
// medium (a drive's folder, a folder below it, a file's copy, the catalog copy) before a backup,
// a restore, a removal from the set, a fetch and the copy check of an incremental backup. Whatever
// the operation answers, nothing outside the medium is written, removed or read into a restored
// file, and no operation waits on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "media/BuiltInMedia.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/LocalRestore.h"
#include "support/FailedFiles.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below a folder with its kind and, for regular files, bytes and mode.
std::map<std::string, std::string> TreeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder);
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    tree[name] = e.is_symlink()        ? "link"
                 : e.is_directory()    ? "folder"
                 : e.is_regular_file() ? Read(e.path()) + "/" + std::to_string(st.st_mode & 07777)
                                       : "other";
  }
  return tree;
}

// What is planted in place of a folder or a copy on the medium.
enum class Plant { kLinkOutside, kFifo };

struct Place {
  const char* label;
  std::string medium;   // below the medium root
  std::string outside;  // what a link there points to, below the outside folder
};

// The levels of the medium a plant can take.
const Place kPlaces[] = {
    {"the drive's folder", "Drive_S", "mirror"},
    {"a folder below it", "Drive_S/d", "mirror/d"},
    {"a file's copy", "Drive_S/d/b.txt", "mirror/d/b.txt"},
};

class HostileMediumTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override { test::ClearSettings(); }

  // A medium with one backup on it, and the user's files outside it, as new.
  void Fresh() {
    for (const test::MappedDrive* drive : {&source_, &media_, &base_, &target_, &outside_})
      for (const auto& e : fs::directory_iterator(drive->host(""))) fs::remove_all(e.path());
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", "bravo");
    // The user's own files elsewhere, laid out as the medium is: a link from the medium into
    // them would make a path-following operation write, read or remove them.
    outside_.dir().write("mirror/a.txt", "outside a");
    outside_.dir().write("mirror/d/b.txt", "outside b");
    ASSERT_EQ(Backup(), 0u);
    // A sound catalog of the set, kept elsewhere: fetched through a link, it would pass for the
    // medium's own.
    fs::create_directories(outside_.host("catalog"));
    fs::copy_file(media_.host("backup.vdb"), outside_.host("catalog/backup.vdb"));
    before_ = TreeOf(outside_.host(""));
  }

  uint32_t Backup() {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    LocalBackupResult result;
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    return LocalBackupSession(ctx, *media, request, result);
  }

  // Replaces what stands at `place` on the medium by the plant.
  void PlantAt(const Place& place, Plant plant) {
    const std::string at = media_.host(place.medium);
    fs::remove_all(at);
    if (plant == Plant::kLinkOutside)
      fs::create_symlink(outside_.host(place.outside), at);
    else
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  }

  void ExpectOutsideUntouched() { EXPECT_EQ(TreeOf(outside_.host("")), before_); }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  test::MappedDrive target_{u'T'};
  test::MappedDrive outside_{u'O'};
  std::map<std::string, std::string> before_;
};

// Every plant at every level, each on a fresh medium.
template <typename Body>
void ForEachPlant(Body body) {
  for (const Place& place : kPlaces) {
    for (const Plant plant : {Plant::kLinkOutside, Plant::kFifo}) {
      SCOPED_TRACE(std::string(place.label) +
                   (plant == Plant::kLinkOutside ? ": a link out of the medium" : ": a FIFO"));
      body(place, plant);
    }
  }
}

TEST_F(HostileMediumTest, BackupWritesAndChecksOnlyOnTheMedium) {
  ForEachPlant([&](const Place& place, Plant plant) {
    Fresh();
    PlantAt(place, plant);
    // Changed files are copied again; unchanged ones have their copies checked.
    source_.dir().write("d/b.txt", "bravo, changed");
    (void)Backup();
    ExpectOutsideUntouched();
  });
}

TEST_F(HostileMediumTest, RestoreReadsOnlyRegularCopiesOnTheMedium) {
  ForEachPlant([&](const Place& place, Plant plant) {
    Fresh();
    PlantAt(place, plant);
    fs::remove_all(target_.host("t"));
    test::FailedFiles reports;
    ProgressScope scope(&reports, &reports);
    LocalRestoreRequest r;
    r.mediaRoot = media_();
    r.location = media_();
    r.setName = u"Main";
    r.destination = target_("t");
    r.overwrite = 1;
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    (void)LocalRestore(ctx, *media, r);
    // b.txt comes back as it was backed up, or not at all (and is reported); never the bytes
    // of the file a link pointed to.
    const std::string restored = target_.host("t/Drive_S/d/b.txt");
    if (fs::exists(restored)) {
      EXPECT_EQ(Read(restored), "bravo");
    } else {
      // Refused before it was read: a copy read through a link would fail its digest.
      ASSERT_EQ(reports.failed.count(source_("d\\b.txt")), 1u);
      EXPECT_NE(reports.failed[source_("d\\b.txt")], code::kDigestMismatch);
    }
    if (fs::exists(target_.host("t/Drive_S/a.txt"))) {
      EXPECT_EQ(Read(target_.host("t/Drive_S/a.txt")), "alpha");
    }
    ExpectOutsideUntouched();
  });
}

TEST_F(HostileMediumTest, RemovalFromTheSetRemovesOnlyOnTheMedium) {
  ForEachPlant([&](const Place& place, Plant plant) {
    for (const bool wholeSet : {false, true}) {
      SCOPED_TRACE(wholeSet ? "the whole set" : "every file");
      Fresh();
      PlantAt(place, plant);
      CallContext ctx;
      auto media = MakeBuiltInMediaHandler();
      if (wholeSet) {
        (void)LocalPurgeSet(ctx, *media, media_(), media_(), u"Main");
      } else {
        LocalPurgeRequest request;
        request.mediaRoot = media_();
        request.location = media_();
        request.setName = u"Main";
        LocalPurgeResult result;
        (void)LocalPurge(ctx, *media, request, result);
      }
      ExpectOutsideUntouched();
    }
  });
}

TEST_F(HostileMediumTest, FetchReadsOnlyARegularCatalogCopy) {
  for (const Plant plant : {Plant::kLinkOutside, Plant::kFifo}) {
    SCOPED_TRACE(plant == Plant::kLinkOutside ? "a link out of the medium" : "a FIFO");
    Fresh();
    PlantAt({"the catalog copy", "backup.vdb", "catalog/backup.vdb"}, plant);
    CallContext ctx;
    uint32_t count = 7;
    auto media = MakeBuiltInMediaHandler();
    EXPECT_NE(LocalFetchCatalog(ctx, *media, media_(), media_(), count), 0u);
    EXPECT_EQ(count, 0u);
    ExpectOutsideUntouched();
  }
}

}  // namespace
}  // namespace bueng
