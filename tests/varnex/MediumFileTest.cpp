// varnex's opening of medium copies: beneath the medium's folder, through no link, regular files
// only, with openat2 and with the component-by-component form used where the kernel lacks it.
#include "varnex/MediumFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using varnex::MediumFileState;

// Builds a medium folder containing a regular file, a fifo, links to files and folders inside and
// outside it, and a plain file used as a folder. It then opens each relative path through
// OpenMediumFile twice, with and without openat2, and expects the same state both ways.
TEST(MediumFile, OpensRegularFilesBeneathTheMediumAndNothingElse) {
  bueng::test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("medium/d/file", "12345");
  tmp.write("outside/file", "12345");
  tmp.write("medium/plain", "x");
  ASSERT_EQ(::mkfifo((root / "medium/d/fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "outside/file", root / "medium/d/link");
  fs::create_symlink("file", root / "medium/d/inner-link");
  fs::create_directory_symlink(root / "outside", root / "medium/linked");
  fs::create_directory_symlink("d", root / "medium/inner-folder-link");
  const int medium = ::open((root / "medium").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(medium, 0);
  struct Case {
    const char* relative;
    MediumFileState state;
  };
  // Missing components, including one below a regular file, give kMissing. Links, the fifo, a
  // folder, escapes through "..", an absolute path and an empty component give kNotRegular, even
  // when a link's target lies inside the medium.
  const Case cases[] = {
      {"d/file", MediumFileState::kOpened},
      {"d/none", MediumFileState::kMissing},
      {"none/file", MediumFileState::kMissing},
      {"plain/file", MediumFileState::kMissing},
      {"d/fifo", MediumFileState::kNotRegular},
      {"d/link", MediumFileState::kNotRegular},
      {"d/inner-link", MediumFileState::kNotRegular},
      {"linked/file", MediumFileState::kNotRegular},
      {"inner-folder-link/file", MediumFileState::kNotRegular},
      {"d", MediumFileState::kNotRegular},
      {"../outside/file", MediumFileState::kNotRegular},
      {"d/../d/file", MediumFileState::kNotRegular},
      {"/etc/hostname", MediumFileState::kNotRegular},
      {"d//file", MediumFileState::kNotRegular},
  };
  for (const bool useOpenat2 : {true, false}) {
    for (const Case& c : cases) {
      const varnex::MediumFile file = varnex::OpenMediumFile(medium, c.relative, useOpenat2);
      EXPECT_EQ(file.state, c.state) << c.relative << (useOpenat2 ? " (openat2)" : "");
      // A descriptor is returned exactly when the state is kOpened, and its size must be the five
      // bytes written to d/file.
      EXPECT_EQ(file.fd >= 0, c.state == MediumFileState::kOpened) << c.relative;
      if (file.fd >= 0) {
        EXPECT_EQ(file.size, 5u);
        ::close(file.fd);
      }
    }
  }
  ::close(medium);
}

}  // namespace
