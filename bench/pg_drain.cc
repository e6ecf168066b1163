// Take + delete throughput of the PostgreSQL queue: W workers (threads,
// each with a queue instance of its own, so each with its own connection)
// drain a table holding N waiting rows, each taking an item and deleting it
// until none is left. The peers' drains (bench/pg_peers/peer_drain.mjs) do
// the same with their own queues, so bench/pg_peers.py runs them in turn.
//
//   velto_pg_drain --url URL --jobs N --workers W
//
// Fills the table velto_drain_queue in one statement (not timed), then
// prints {"seconds": S, "jobs": N} for the drain. Exits 1 with a message
// when a worker fails or the drain takes another number of items.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pg_table.h"
#include "workflow/datasource/aqueue/database_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBaseName = "velto_drain";

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  long jobs = 0;
  int workers = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--url") {
      url = argv[i + 1];
    } else if (arg == "--jobs") {
      jobs = std::stol(argv[i + 1]);
    } else if (arg == "--workers") {
      workers = std::stoi(argv[i + 1]);
    } else {
      bench::die("unknown argument " + arg);
    }
  }
  if (url.empty() || jobs < 1 || workers < 1) {
    bench::die("usage: velto_pg_drain --url URL --jobs N --workers W");
  }
  try {
    bench::fresh_queue_table(tessik::PostgresQueue(kBaseName, std::chrono::seconds(600), url)
                                 .table_name(),
                             url, jobs);
    std::atomic<long> taken = 0;
    std::atomic<bool> failed = false;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        try {
          tessik::PostgresQueue queue(kBaseName, std::chrono::seconds(600), url);
          while (auto item = queue.get_next_item()) {
            queue.delete_item(item->at("guid").get<std::string>());
            ++taken;
          }
        } catch (const std::exception& e) {
          std::cerr << "worker failed: " << e.what() << "\n";
          failed = true;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) return 1;
    if (taken != jobs) {
      bench::die("the drain took " + std::to_string(taken) + " of " + std::to_string(jobs));
    }
    std::cout << bench::Json{{"seconds", seconds}, {"jobs", jobs}}.dump() << "\n";
  } catch (const std::exception& e) {
    bench::die(std::string("velto_pg_drain: ") + e.what());
  }
  return 0;
}
