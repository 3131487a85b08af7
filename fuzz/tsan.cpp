// Thread checker, built with -fsanitize=thread: every entry point is called
// from 8 threads at once, each thread on its own data, and every result is
// compared bit for bit with a single-threaded run of the same call.
//
// Cases are inputs in the format of harness.h drawn from a fixed generator:
// for each thread and entry point a few calls with positive counts, prepared
// and coherent samples as well as raw ones. The references are computed
// first, one call at a time; then the threads start together at a barrier
// and each runs all of its calls, in an order rotated by the thread number,
// for several rounds, on fresh copies of the inputs.
//
// Usage: gaptimes-tsan [ROUNDS]. Exits 1 on a mismatch; ThreadSanitizer
// reports any data race itself (and exits non-zero through its exitcode).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCasesPerEntry = 4;

// Input bytes of one case: a valid call (n >= 1) with random elements.
std::vector<uint8_t> make_input(int entry, uint64_t seed) {
  fz::Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  for (int i = 0; i < 4; ++i) r.next();
  std::vector<uint8_t> b;
  b.push_back(static_cast<uint8_t>(entry));
  const unsigned flags = (r.next() & 1) ? (fz::PREPARE | fz::SORT_XS | fz::SORT_YS | fz::COHERENT)
                                        : static_cast<unsigned>(r.next() & 15);
  b.push_back(static_cast<uint8_t>(flags));
  b.push_back(static_cast<uint8_t>(1 + r.next() % 63));  // n
  b.push_back(static_cast<uint8_t>(r.next() % 12));      // nx
  b.push_back(static_cast<uint8_t>(r.next() % 12));      // ny
  for (int i = 0; i < 4096; ++i) b.push_back(static_cast<uint8_t>(r.next() >> 24));
  return b;
}

struct Case {
  std::vector<uint8_t> input;
  fz::Call ref;  // inputs and outputs after the single-threaded call
};

// A fresh call decoded from the case's input.
fz::Call fresh(const Case &k) { return fz::decode(k.input.data(), k.input.size()); }

bool same_call(const fz::Call &a, const fz::Call &b) {
  const fz::Entry &e = fz::entries[a.entry];
  for (int k = 0; k < e.nargs; ++k)
    if (!fz::same_bytes(a.b[k], b.b[k])) return false;
  return true;
}

std::mutex gate_mutex;
std::condition_variable gate_cv;
int waiting = 0;
int round_no = 0;

void barrier(int round) {
  std::unique_lock<std::mutex> lock(gate_mutex);
  if (++waiting == kThreads) {
    waiting = 0;
    round_no = round + 1;
    gate_cv.notify_all();
  } else {
    gate_cv.wait(lock, [&] { return round_no > round; });
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  std::vector<std::vector<Case>> cases(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int e = 0; e < fz::kEntries; ++e) {
      for (int j = 0; j < kCasesPerEntry; ++j) {
        Case k;
        k.input = make_input(e, (static_cast<uint64_t>(t) * 1000 + e) * 16 + j);
        k.ref = fresh(k);
        fz::invoke(k.ref);
        cases[t].push_back(std::move(k));
      }
    }
  }

  std::atomic<long> calls{0}, mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      const std::vector<Case> &mine = cases[t];
      const size_t m = mine.size();
      for (int round = 0; round < rounds; ++round) {
        // Decode before the barrier so that the calls themselves overlap.
        std::vector<fz::Call> work;
        for (size_t i = 0; i < m; ++i) work.push_back(fresh(mine[(i + t * 11 + round) % m]));
        barrier(round);
        for (size_t i = 0; i < m; ++i) fz::invoke(work[i]);
        for (size_t i = 0; i < m; ++i) {
          const Case &k = mine[(i + t * 11 + round) % m];
          ++calls;
          if (!same_call(work[i], k.ref)) {
            ++mismatches;
            std::fprintf(stderr, "thread %d: result differs from the single-threaded run: ", t);
            fz::describe(work[i], stderr);
            std::fprintf(stderr, "\n");
          }
          fz::free_call(work[i]);
        }
      }
    });
  }
  for (auto &th : pool) th.join();
  for (auto &v : cases)
    for (auto &k : v) fz::free_call(k.ref);
  std::printf("tsan: %d threads, %d entry points, %ld calls, %ld mismatches\n", kThreads,
              fz::kEntries, calls.load(), mismatches.load());
  return mismatches.load() == 0 ? 0 : 1;
}
