// The package managers: the installer command line, the version lookups
// (checked against importlib.metadata), the packaged-versions file and the
// rules for managers without installations.
#include "agent/executor/installer/installer.h"

#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/installer/dist_info.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/installer/pip_command.h"
#include "agent/executor/installer/requirement.h"
#include "foundation/process/subprocess.h"
#include "op_test_support.h"

namespace {

using bedrune::Json;
using op_testing::LogCapture;
using op_testing::ScopedConfig;
using op_testing::write_script;
using velto::FrozenPackageManager;
namespace fs = std::filesystem;

// The checks below ask the log capture for the messages of this logger only.
const std::string LOGGER = "velto.executor.installer.frozen_package_manager";

// Lays out the least a lookup needs: a folder named like an installed distribution with its
// METADATA file. The second Version stands after the blank line that ends the headers, so a reader
// that scans the whole file and keeps the last match would return the wrong one.
void dist_info(const std::string& dir, const std::string& entry, const std::string& version) {
  fs::create_directories(dir + "/" + entry);
  testing_support::write_file(dir + "/" + entry + "/METADATA",
                              "Metadata-Version: 2.1\nName: x\nVersion: " + version +
                                  "\nSummary: s\n\nVersion: 9.9 (body)\n");
}

class FrozenManagerTest : public ::testing::Test {
 protected:
  FrozenManagerTest() {
    // Records each argument on a line, and the environment it ran with.
    write_script(pip_, "d='" + dir_.path() +
                           "'\nfor a in \"$@\"; do echo \"$a\"; done > \"$d/argv\"\n"
                           "env > \"$d/env\"\necho installer says hi\n"
                           "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n");
  }
  std::vector<std::string> recorded_argv() { return op_testing::file_lines(dir_.sub("argv")); }

  // The order of these members matters: the paths are built from dir_, and the configuration from
  // dir_ and pip_, so each must be initialized after what it uses.
  testing_support::TempDir dir_;
  std::string ext_ = dir_.sub("ext");
  std::string pip_ = dir_.sub("pip-installer");
  ScopedConfig config_{Json{{"frozen_pip_exe", pip_}, {"frozen_tmp_dir", dir_.sub("tmp")}}};
};

TEST_F(FrozenManagerTest, InstallCommandLine) {
  struct Case {
    std::optional<std::string> index_url;
    // The requirement is parsed and written back before it reaches the installer: extras are
    // sorted and spaces and parentheses dropped, while the spelling of the name stays, so
    // Sample_Ops [b,a] (>= 1.0) becomes Sample_Ops[a,b]>=1.0.
    std::string requirement;
    std::vector<std::string> tail;  // after the fixed part
  } cases[] = {
      {std::nullopt, "Sample_Ops [b,a] (>= 1.0)", {"Sample_Ops[a,b]>=1.0"}},
      {"https://pypi.example/simple",
       "sample-ops",
       {"-i", "https://pypi.example/simple", "sample-ops"}},
  };
  for (const auto& c : cases) {
    FrozenPackageManager manager(ext_, c.index_url, dir_.sub("pip.conf"));
    manager.install(c.requirement);
    // The whole vector is compared, so the order of the options counts; the index option and the
    // requirement follow this fixed part.
    std::vector<std::string> expected = {
        "install",  "--upgrade", "--upgrade-strategy=only-if-needed",
        "--target", ext_,        "--disable-pip-version-check"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorded_argv(), expected);
    std::string env = testing_support::read_file(dir_.sub("env"));
    // The newline added to the entry makes the value match to its end, so a longer path with the
    // same start does not pass.
    for (std::string entry : {"PIP_CONFIG_FILE=" + dir_.sub("pip.conf"), "TMP=" + dir_.sub("tmp"),
                              "OPS_INSTALL_PATH=" + ext_})
      EXPECT_NE(env.find(entry + "\n"), std::string::npos) << entry;
  }
  // Without an upgrade the strategy has no effect and is left off the command, although one is
  // given here.
  EXPECT_EQ(velto::pip_install_command({"pip"}, std::nullopt, std::nullopt, "r",
                                       {false, velto::UpgradeStrategy::EAGER, false}),
            (std::vector<std::string>{"pip", "install", "r"}));
  // Position 3 follows pip, install and --upgrade: the strategy appears as soon as upgrading is
  // on.
  EXPECT_EQ(velto::pip_install_command({"pip"}, std::nullopt, std::nullopt, "r",
                                       {true, velto::UpgradeStrategy::EAGER, true})[3],
            "--upgrade-strategy=eager");
}

TEST_F(FrozenManagerTest, InstallFailures) {
  FrozenPackageManager manager(ext_);
  // Makes the installer run and then fail with status 3.
  testing_support::write_file(dir_.sub("code"), "3");
  LogCapture log;
  try {
    manager.install("sample-ops>=1");
    FAIL();
  } catch (const velto::InstallationError& e) {
    EXPECT_STREQ(e.what(), "Installation of requirement sample-ops>=1 failed.");
    // The failed process stays attached as the cause, so a caller can still get at it behind the
    // general message.
    EXPECT_NE(bedrune::find_cause<bedrune::process::CalledProcessError>(e), nullptr);
  }
  // The installer's output goes to the log alone; the exception text checked above does not
  // contain it.
  EXPECT_EQ(log.at(bedrune::log::ERROR, LOGGER),
            std::vector<std::string>{
                "Installation of requirement sample-ops>=1 failed.\nOutput:\ninstaller says hi\n"});

  // A requirement that does not parse never reaches the installer.
  fs::remove(dir_.sub("argv"));
  // Two words are not a valid requirement. The recording of the earlier run was removed first, so
  // the file can only be there if the installer was started again.
  EXPECT_THROW(manager.install("sample ops"), velto::InvalidRequirement);
  EXPECT_FALSE(fs::exists(dir_.sub("argv")));

  // A missing installer is the operating system's error.
  ScopedConfig missing(Json{{"frozen_pip_exe", dir_.sub("nowhere")}});
  FrozenPackageManager without_installer(ext_);
  try {
    without_installer.install("sample-ops");
    FAIL();
  } catch (const velto::InstallationError&) {
    // This handler has a message of its own so that a wrapped error is told apart from no error at
    // all.
    FAIL() << "not wrapped";
  } catch (const bedrune::IOError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

TEST_F(FrozenManagerTest, FolderIsRecreated) {
  FrozenPackageManager manager(ext_);
  // Nested content shows that reset empties the folder recursively.
  fs::create_directories(ext_ + "/old/deep");
  manager.reset();
  EXPECT_TRUE(fs::is_directory(ext_));
  EXPECT_TRUE(fs::is_empty(ext_));

  fs::remove_all(ext_);
  manager.install("sample-ops");
  EXPECT_TRUE(fs::is_directory(ext_));

  // A folder with missing parents is made whole.
  FrozenPackageManager nested(dir_.sub("a/b/c"));
  nested.reset();
  EXPECT_TRUE(fs::is_directory(dir_.sub("a/b/c")));
}

TEST_F(FrozenManagerTest, WithoutInstallations) {
  // No target folder means no installations: the calls that would change or name the folder throw,
  // each with its own message.
  FrozenPackageManager manager;
  EXPECT_FALSE(manager.installations_allowed());
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { manager.install("x"); }, "package installation not allowed"},
      {[&] { manager.reset(); }, "reset not allowed"},
      {[&] { (void)manager.install_to(); }, "NO INSTALLATIONS_ALLOWED"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reports a call that did not throw and goes on, so one failure does not hide the remaining
      // cases.
      ADD_FAILURE() << c.message;
    } catch (const velto::NotAllowed& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // With no configuration file given, the text shows the one from the environment, so the
  // expectation has to follow whatever this process was started with.
  EXPECT_EQ(
      manager.str(),
      "FrozenPackageManager(install_to=[NO INSTALLATIONS ALLOWED], index_url=NOT SET, "
      "pip_config_file=" +
          std::string(std::getenv("PIP_CONFIG_FILE") ? std::getenv("PIP_CONFIG_FILE") : "NOT SET") +
          ")");

  // The flag wins over the folder: false yields a manager without installations even though ext_
  // is passed.
  auto from_factory = velto::get_package_manager(false, ext_);
  auto* frozen = dynamic_cast<FrozenPackageManager*>(from_factory.get());
  ASSERT_NE(frozen, nullptr);
  EXPECT_FALSE(frozen->installations_allowed());

  FrozenPackageManager full(ext_, "https://i.example", "/etc/p.conf");
  EXPECT_EQ(full.str(), "FrozenPackageManager(install_to=" + ext_ +
                            ", index_url=https://i.example, pip_config_file=/etc/p.conf)");
}

TEST_F(FrozenManagerTest, PackageVersions) {
  // The packaged-versions file of the build, found in share/velto.
  FrozenPackageManager manager(ext_);
  // These two come from the packaged-versions file, so they are found while ext_ is still empty.
  EXPECT_EQ(manager.get_package_version("velto"), VELTO_VERSION);
  EXPECT_EQ(manager.get_package_version("tessik"), VELTO_VERSION);

  dist_info(ext_, "foo_bar-1.2.dist-info", "1.2");
  dist_info(ext_, "py2pkg-3.0.dist-info", "3.0");
  dist_info(ext_, "pypkg-0.1.dist-info", "0.1");
  LogCapture log;
  struct Case {
    const char* name;
    std::optional<std::string> version;
  } cases[] = {
      {"foo-bar>=1.2", "1.2"},  {"Foo.Bar", "1.2"}, {"foo_bar[x]; os_name=='posix'", "1.2"},
      {"py2pkg", "3.0"},        {"pypkg", "0.1"},   {"Velto", std::nullopt},
      {"absent", std::nullopt},
  };
  // Only the name part of a requirement is looked up, without version, extras or marker. Installed
  // names match regardless of case and of dot, dash or underscore, so Foo.Bar finds foo_bar; names
  // in the packaged file match exactly, so Velto is not found.
  for (const auto& c : cases) EXPECT_EQ(manager.get_package_version(c.name), c.version) << c.name;
  EXPECT_EQ(log.at(bedrune::log::DEBUG, LOGGER),
            (std::vector<std::string>{"Package not found: Velto", "Package not found: absent"}));

  // The same folder joins the search path once.
  FrozenPackageManager again(ext_);
  auto path = velto::package_search_path();
  // The first manager already added ext_ to the search path, which the managers share; repeating
  // it would grow the path with each new one.
  EXPECT_EQ(std::count(path.begin(), path.end(), ext_), 1);
}

TEST_F(FrozenManagerTest, BrokenPackagedVersionsFile) {
  // One text that is not JSON, one that is no map, and one whose version is a number instead of
  // text.
  for (std::string text : {"{not json", "[\"a\"]", "{\"velto\": 1}"}) {
    testing_support::write_file(dir_.sub("versions.json"), text);
    ScopedConfig config(
        Json{{"frozen_pip_exe", pip_}, {"frozen_vers_file_name", dir_.sub("versions.json")}});
    // The file is read in the constructor, so a broken one shows up there and not at the first
    // lookup.
    EXPECT_THROW(FrozenPackageManager(), bedrune::ValueError) << text;
  }
  ScopedConfig config(Json{{"frozen_vers_file_name", dir_.sub("none.json")}});
  // A file that does not exist is no error and counts as an empty list, unlike one that is present
  // but broken.
  EXPECT_TRUE(FrozenPackageManager().packaged_versions().empty());
}

// importlib.metadata is the oracle for which distribution a name finds.
TEST(DistInfoTest, AgreesWithImportlibMetadata) {
  testing_support::TempDir dir;
  std::string a = dir.sub("a"), b = dir.sub("b");
  // This and the next entry normalize to the same name, foo-bar. The folder listed first wins, so
  // the answer is 1.0 even though the other is newer.
  dist_info(a, "Foo_Bar-1.0.dist-info", "1.0");
  dist_info(b, "foo.bar-2.0.dist-info", "2.0");
  dist_info(b, "zope.interface-5.4.dist-info", "5.4");
  dist_info(b, "only_b-0.3.dist-info", "0.3");
  // Older metadata comes in two shapes, a folder with PKG-INFO inside and a single file; both must
  // be found.
  fs::create_directories(b + "/legacy-1.1.egg-info");
  testing_support::write_file(b + "/legacy-1.1.egg-info/PKG-INFO", "Name: legacy\nVersion: 1.1\n");
  testing_support::write_file(b + "/single-4.egg-info", "Metadata-Version: 1.0\nVersion: 4\n");
  // Has a name and a version but no metadata suffix, so it is not a distribution.
  fs::create_directories(b + "/not_a_dist-1.0");

  std::vector<std::string> names = {"foo-bar",        "FOO.BAR", "foo__bar", "zope-interface",
                                    "zope.interface", "only-b",  "legacy",   "single",
                                    "not_a_dist",     "missing"};
  std::string input;
  for (const auto& n : names) input += n + "\n";
  auto r = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import sys\nfrom importlib import metadata\n"
       "for name in sys.stdin.read().split():\n"
       "    d = next(iter(metadata.distributions(name=name, path=sys.argv[1:])), None)\n"
       "    print(d.version if d else '-')\n",
       a, b},
      input);
  ASSERT_EQ(r.exit_code, 0);
  std::string ours;
  // A dash marks a miss, as in the script, so the two outputs can be compared as whole texts.
  for (const auto& n : names) ours += velto::find_installed_version(n, {a, b}).value_or("-") + "\n";
  EXPECT_EQ(ours, r.output);
  // A folder that does not exist is skipped, and the search goes on to the next one.
  EXPECT_EQ(velto::find_installed_version("foo-bar", {dir.sub("missing-dir"), b}), "2.0");
}

TEST(InstallerTest, WithoutEnvironment) {
  velto::Installer installer;
  EXPECT_THROW(installer.reset(), velto::NotAllowed);
  EXPECT_THROW(installer.install("x"), velto::NotAllowed);
  EXPECT_THROW(installer.python_exe(), velto::NotAllowed);
  // The interpreter's path is derived from the environment's folder alone; nothing is looked up on
  // disk.
  velto::Installer with("/srv/venv");
  EXPECT_EQ(with.python_exe(), "/srv/venv/bin/python");
}

}  // namespace
