#include "kel/support/threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kel/kel.h"

namespace {

// More than this is surely a mistake; the count stays a plain small number.
constexpr unsigned most_threads = 256;

// Set by kel_threads: above 0 a count, 0 every core, below 0 the default.
std::atomic<int> setting{-1};

unsigned cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// A count of threads from the environment: a whole number, 0 for every core; anything else
// is passed over.
bool from_environment(unsigned *n) {
  const char *text = getenv("KEL_THREADS");
  if (!text || !*text) return false;
  char *end = nullptr;
  const long value = strtol(text, &end, 10);
  if (*end || value < 0) return false;
  *n = value == 0 ? cores() : unsigned(std::min<long>(value, most_threads));
  return true;
}

struct job {
  size_t count;
  const kel::chunk_work *work;
  std::atomic<size_t> next{0};
  std::unique_ptr<std::atomic<bool>[]> done;  // per chunk, when the caller follows the order
  std::mutex error_lock;
  std::exception_ptr error;
};

// Worker threads live as long as the process: they wait for a job, take chunks until none is
// left and wait again. The pool itself is never destroyed, so a process may end (exit from a
// fatal line included) while they wait.
struct pool {
  std::mutex lock;
  std::condition_variable wake;      // a job for the workers
  std::condition_variable finished;  // a chunk done, or a worker out of the job
  std::vector<std::thread> workers;
  job *current = nullptr;
  uint64_t generation = 0;
  size_t helpers = 0;  // workers 0 .. helpers - 1 take part in the current job
  size_t running = 0;  // of those, the ones not out of it yet
  std::mutex busy;     // one job at a time; another caller runs its chunks itself

  void serve(size_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      wake.wait(l, [&] { return generation != seen && index < helpers; });
      seen = generation;
      job *j = current;
      l.unlock();
      take(*j, unsigned(index + 1));
      l.lock();
      if (--running == 0) finished.notify_all();
    }
  }

  void take(job &j, unsigned slot) {
    for (size_t i; (i = j.next.fetch_add(1)) < j.count;) {
      run(j, i, slot);
      if (j.done) {
        j.done[i].store(true, std::memory_order_release);
        std::lock_guard<std::mutex> l(lock);
        finished.notify_all();
      }
    }
  }

  static void run(job &j, size_t i, unsigned slot) {
    try {
      (*j.work)(i, slot);
    } catch (...) {
      std::lock_guard<std::mutex> l(j.error_lock);
      if (!j.error) j.error = std::current_exception();
    }
  }
};

// A child process made by fork holds the pool's state but none of its threads: there every
// job runs on the calling thread.
std::atomic<bool> forked{false};

pool &the_pool() {
  static pool *p = [] {
    pthread_atfork(nullptr, nullptr, [] { forked.store(true); });
    return new pool;
  }();
  return *p;
}

thread_local bool in_chunk = false;

void serial(size_t count, const kel::chunk_work &work, const std::function<void(size_t)> *before) {
  for (size_t i = 0; i < count; ++i) {
    if (before) (*before)(i);
    work(i, 0);
  }
}

}  // namespace

void kel_threads(int n) { setting.store(n < 0 ? -1 : std::min<int>(n, int(most_threads))); }

namespace kel {

unsigned threads() {
  const int set = setting.load();
  if (set > 0) return unsigned(set);
  if (set == 0) return cores();
  unsigned n;
  return from_environment(&n) ? n : cores();
}

void parallel(size_t count, unsigned slots, const chunk_work &work, const std::function<void(size_t)> *before) {
  const unsigned n = std::min(threads(), slots);
  if (n <= 1 || count <= 1 || in_chunk) return serial(count, work, before);
  pool &p = the_pool();
  if (forked.load()) return serial(count, work, before);
  std::unique_lock<std::mutex> mine(p.busy, std::try_to_lock);
  if (!mine.owns_lock()) return serial(count, work, before);

  job j;
  j.count = count;
  j.work = &work;
  if (before) {
    j.done.reset(new std::atomic<bool>[count]);
    for (size_t i = 0; i < count; ++i) j.done[i].store(false, std::memory_order_relaxed);
  }
  const size_t helpers = std::min<size_t>(n - 1, count - 1);
  {
    std::lock_guard<std::mutex> l(p.lock);
    while (p.workers.size() < helpers) {
      const size_t index = p.workers.size();
      p.workers.emplace_back([&p, index] {
        in_chunk = true;
        p.serve(index);
      });
    }
    p.current = &j;
    p.helpers = helpers;
    p.running = helpers;
    ++p.generation;
  }
  p.wake.notify_all();

  // The caller takes chunks too; between them it calls before() for every chunk whose
  // predecessors have all finished.
  size_t told = 0;
  auto tell = [&] {
    while (told < count && (told == 0 || j.done[told - 1].load(std::memory_order_acquire))) {
      const size_t i = told++;
      if (j.error) continue;  // a failed job tells no more
      try {
        (*before)(i);
      } catch (...) {
        std::lock_guard<std::mutex> l(j.error_lock);
        if (!j.error) j.error = std::current_exception();
      }
    }
  };
  in_chunk = true;
  for (size_t i;;) {
    if (before) tell();
    if ((i = j.next.fetch_add(1)) >= count) break;
    pool::run(j, i, 0);
    if (before) j.done[i].store(true, std::memory_order_release);
  }
  in_chunk = false;
  for (;;) {
    if (before) tell();
    std::unique_lock<std::mutex> l(p.lock);
    if (p.running == 0 && (!before || told == count)) break;
    p.finished.wait(l, [&] {
      return p.running == 0 || (before && told < count && j.done[told - 1].load(std::memory_order_acquire));
    });
  }
  {
    std::lock_guard<std::mutex> l(p.lock);
    p.current = nullptr;
    p.helpers = 0;
  }
  if (j.error) std::rethrow_exception(j.error);
}

uint32_t band_rows(uint32_t nx) {
  constexpr uint32_t samples = 512 * 1024;
  return nx >= samples ? 1 : samples / (nx ? nx : 1);
}

void row_bands(uint32_t nx, uint32_t ny, const std::function<void(uint32_t, uint32_t)> &work) {
  const uint32_t rows = band_rows(nx);
  const size_t bands = (size_t(ny) + rows - 1) / rows;
  parallel(bands, threads(), [&](size_t b, unsigned) {
    const uint32_t first = uint32_t(b * rows);
    work(first, uint32_t(std::min<size_t>(ny, size_t(first) + rows)));
  });
}

constexpr size_t piece = size_t(2) << 20;

size_t touch_pieces(size_t bytes) { return (bytes + piece - 1) / piece; }

void touch_piece(void *zeroed, size_t bytes, size_t i) {
  constexpr size_t page = 4096;
  char *base = static_cast<char *>(zeroed);
  const size_t end = std::min(bytes, (i + 1) * piece);
  for (size_t at = i * piece; at < end; at += page) base[at] = 0;
}

void touch(void *zeroed, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // On one thread the kernel fills the whole range in one call, a tenth cheaper than a fault a
  // page; the pieces below take what it leaves (a partial first page, an older kernel).
  if (threads() == 1 && bytes >= piece) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE)), at = reinterpret_cast<uintptr_t>(zeroed);
    const uintptr_t first = (at + page - 1) & ~(page - 1), end = (at + bytes) & ~(page - 1);
    if (end > first && madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0) {
      static_cast<char *>(zeroed)[0] = 0;
      static_cast<char *>(zeroed)[bytes - 1] = 0;
      return;
    }
  }
#endif
  parallel(touch_pieces(bytes), threads(), [&](size_t i, unsigned) { touch_piece(zeroed, bytes, i); });
}

}  // namespace kel
