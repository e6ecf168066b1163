#include "foundation/settings.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/test_support.h"

namespace bedrune {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(LocalSettingsTest, OverrideFileSetsOwnerAndGroup) {
  TempDir dir;
  const struct {
    const char* contents;
    std::optional<std::string> user, group;
  } cases[] = {
      {R"({"FILE_USER":"velto","FILE_GROUP":"adm"})", "velto", "adm"},
      {R"({"FILE_GROUP":"adm"})", std::nullopt, "adm"},
      {R"({"FILE_USER":null})", std::nullopt, std::nullopt},
      {" {} \n", std::nullopt, std::nullopt},
      // Members of the libraries built on this one share the file.
      {R"({"FILE_USER":"velto","DB_URL":"postgresql://db/velto"})", "velto", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir.sub("local.json"), c.contents);
    const LocalSettings settings = load_local_settings(dir.sub("local.json"));
    EXPECT_EQ(settings.FILE_USER, c.user) << c.contents;
    EXPECT_EQ(settings.FILE_GROUP, c.group) << c.contents;
  }
  const LocalSettings none = load_local_settings(dir.sub("missing.json"));
  EXPECT_FALSE(none.FILE_USER);
  EXPECT_FALSE(none.FILE_GROUP);
}

TEST(LocalSettingsTest, BrokenOverrideFileFailsNamingIt) {
  TempDir dir;
  const std::string path = dir.sub("local.json");
  for (const char* contents :
       {"{\"FILE_USER\":", "[]", R"({"FILE_USER":5})", R"({"FILE_OWNER":"velto"})", ""}) {
    write_file(path, contents);
    try {
      load_local_settings(path);
      ADD_FAILURE() << "accepted " << contents;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(load_local_settings(dir.path()), IOError);  // a directory cannot be read
}

}  // namespace
}  // namespace bedrune
