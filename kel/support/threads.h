// The toolkit's thread pool. An operation whose work splits cleanly cuts it into chunks that it
// fixes itself (never from the number of threads), and the pool runs them on up to threads()
// threads, the calling thread among them; so the results are the same for any thread count.
// Users: the threshold, rescale and offset and the PNG rows (bands of rows), the distance
// transform (bands of rows, then bands of 16 columns), the direction marking (bands of rows
// with their neighbours' rows read first), the mesh rendering (bands of raster rows) and the
// height-map tool compensation (bands of output rows).
#ifndef KEL_SUPPORT_THREADS_H
#define KEL_SUPPORT_THREADS_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kel {

// Threads an operation may use: the count kel_threads set, else KEL_THREADS from the
// environment, else every core; at least 1.
unsigned threads();

// Work on chunk i, done on the thread that holds slot s: 0 is the calling thread, 1 and up the
// workers, below the slots given to parallel; no two chunks run on one slot at once, so a chunk
// may use scratch memory of its slot.
using chunk_work = std::function<void(size_t i, unsigned s)>;

// Runs work(i, s) once for every i from 0 to count - 1, chunks taken in increasing order by the
// calling thread and by workers, on at most slots threads (and threads()); returns when all
// have finished. An exception thrown by a chunk is rethrown here: on several threads once every
// chunk has run, on one at once. On one thread, when called from inside a chunk or from another
// thread while a job runs, or in a child process made by fork, the chunks run in order on the
// calling thread.
// With before, before(i) is called on the calling thread for every i in increasing order, once
// chunks 0 to i - 1 have all finished (before(0) first of all); on one thread this is
// before(0), work(0), before(1), work(1), ...
void parallel(size_t count, unsigned slots, const chunk_work &work,
              const std::function<void(size_t)> *before = nullptr);

// Rows 0 to ny - 1 of a raster nx wide in bands of a fixed number of rows, which depends on nx
// alone: work(first, end) for rows first to end - 1.
void row_bands(uint32_t nx, uint32_t ny, const std::function<void(uint32_t, uint32_t)> &work);
// Rows per band for a raster nx wide: about 512 Ki samples (2 MiB of 32-bit samples, a huge
// page, so that two threads seldom fault in one page of fresh memory), at least one row.
uint32_t band_rows(uint32_t nx);

// Writes a zero byte into every 4 KiB page of bytes of zero-filled memory, in 2 MiB pieces
// spread over the threads: the first touch of fresh pages, which costs more than most work on
// them, is paid in parallel by the threads rather than by the one that fills the block.
void touch(void *zeroed, size_t bytes);
// The pieces touch() works in, for chunks of a job of one's own: their number for bytes, and
// the touch of piece i.
size_t touch_pieces(size_t bytes);
void touch_piece(void *zeroed, size_t bytes, size_t i);

}  // namespace kel

#endif
