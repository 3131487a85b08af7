// Work spread over threads for the evaluation kernels.
//
// parallel_for(threads, count, f) calls f(k, t) once for every task k in
// 0 .. count-1, t being the number (0 .. threads-1) of the thread that runs
// it; tasks are handed out one at a time from a shared counter. The caller's
// thread takes part. A task writes only what belongs to it (its own outputs
// or the scratch of its thread number), so the results do not depend on the
// number of threads nor on which thread ran which task.
//
// The kernels take every block of memory from the host before the threads
// start and call no host service while they run: the threads exist only
// between the start and the end of parallel_for, which neither allocates
// through the host nor lets an exception out. A thread that cannot be
// started leaves its share to the others.
#ifndef GAPTIMES_COMMON_THREADS_H
#define GAPTIMES_COMMON_THREADS_H

#include <atomic>
#include <thread>

namespace gaptimes {

constexpr int kMaxThreads = 64;

// The number of threads to use for `count` tasks when `requested` are asked.
inline int thread_count(int requested, int count) {
  int t = requested < 1 ? 1 : requested;
  if (t > kMaxThreads) t = kMaxThreads;
  if (t > count) t = count < 1 ? 1 : count;
  return t;
}

template <typename F>
void parallel_for(int threads, int count, F f) {
  if (threads <= 1 || count <= 1) {
    for (int k = 0; k < count; ++k) f(k, 0);
    return;
  }
  std::atomic<int> next(0);
  auto work = [&](int t) {
    for (int k = next.fetch_add(1); k < count; k = next.fetch_add(1)) f(k, t);
  };
  std::thread pool[kMaxThreads];
  int started = 0;
  try {
    for (int t = 1; t < threads; ++t) {
      pool[t] = std::thread(work, t);
      started = t;
    }
  } catch (...) {
    // fewer threads: the ones started and this one share the tasks
  }
  work(0);
  for (int t = 1; t <= started; ++t) pool[t].join();
}

}  // namespace gaptimes

#endif
