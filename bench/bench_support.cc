#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/uuid.h"

namespace bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& label) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + label + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch directory " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::sub(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  if (!out) die("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Json typical_job_record() {
  Json job = Json::object();
  job["id"] = bedrune::uuid4_str();
  job["request"] = {
      {"package", "sample-ops>=1.0,<2"},
      {"class", "sample_ops.ops.SampleOps"},
      {"method", "when"},
      {"args", {"host-17.example.com", 443, true}},
      {"kwargs",
       {{"moment", "2024-03-05T07:08:09.000123Z"},
        {"labels", {{"owner", "Zoë"}, {"tier", "gold"}}},
        {"intermediate_result", {{"step", 2}, {"seen", {"a", "b", "c"}}}}}},
  };
  job["workflow_id"] = bedrune::uuid1_hex();
  job["jobspec_id"] = bedrune::uuid1_hex();
  job["result"] = {{"step", 2}, {"seen", {"a", "b", "c"}}, {"elapsed", 0.125}};
  job["status"] = "QUEUED";
  return job;
}

}  // namespace bench
