// What durability costs a write: atomically_write_file of a typical job
// record (temporary file, mode and owner set on it, the file flushed,
// renamed, the directory flushed), and the same write with both flushes
// made no-ops through the file utilities' syscall table.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "foundation/fileutils/atomic_write.h"
#include "foundation/fileutils/syscalls.h"

namespace {

void write_records(benchmark::State& state) {
  bench::ScratchDir dir;
  const std::string text = bench::typical_job_record().dump();
  const std::string path = dir.sub("raw-record");
  for (auto _ : state) bedrune::atomically_write_file(path, text);
}

void BM_AtomicWriteDurable(benchmark::State& state) { write_records(state); }
BENCHMARK(BM_AtomicWriteDurable)->Unit(benchmark::kMicrosecond);

void BM_AtomicWriteWithoutFsync(benchmark::State& state) {
  bedrune::ScopedSyscalls no_flush(
      [](bedrune::FileSyscalls& s) { s.fsync = [](int) { return 0; }; });
  write_records(state);
}
BENCHMARK(BM_AtomicWriteWithoutFsync)->Unit(benchmark::kMicrosecond);

}  // namespace
