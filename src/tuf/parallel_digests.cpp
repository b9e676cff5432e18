// tuf/parallel_digests.cpp: hashing workers fed through bounded queues of shared blocks.
#include "tuf/parallel_digests.h"

#include "tuf/error.h"
#include "tuf/hashing.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tuf {
namespace {

// Splits a stream into blocks and lets one thread per algorithm hash them. update() fills a block,
// hand_over() shares it read-only with each worker's queue, and digests() flushes the last partial
// block and collects the results. A worker's queue, byte count and flags are guarded by its own
// lock, and one condition variable signals their changes in both directions. Emptied buffers
// return through a pool that has a separate lock.
constexpr std::size_t BLOCK_BYTES = 1 << 20;
constexpr std::size_t MAX_QUEUED_BYTES = 8 << 20;

}  // namespace

struct ParallelDigests::Pool {
  std::mutex lock;
  std::vector<std::unique_ptr<std::string>> free;
};

struct ParallelDigests::Worker {
  explicit Worker(const std::string& algorithm) : hasher(algorithm) {
    // The thread starts in the constructor body, when all members are initialised, because run()
    // uses them at once.
    thread = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard<std::mutex> guard(lock);
      // run() leaves its loop only once the queue is empty, so destruction still hashes the queued
      // blocks before join() returns.
      closing = true;
    }
    changed.notify_all();
    thread.join();
  }

  void push(std::shared_ptr<const std::string> block) {
    std::unique_lock<std::mutex> guard(lock);
    // Back-pressure: a slow hash slows the transfer instead of filling memory.
    changed.wait(guard, [&] { return queued_bytes < MAX_QUEUED_BYTES; });
    queued_bytes += block->size();
    queue.push_back(std::move(block));
    changed.notify_all();
  }

  std::string finish() {
    {
      std::unique_lock<std::mutex> guard(lock);
      closing = true;
      changed.notify_all();
      changed.wait(guard, [&] { return finished; });
    }
    return hasher.hex_digest();
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return !queue.empty() || closing; });
      if (queue.empty()) break;
      std::shared_ptr<const std::string> block = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      hasher.update(*block);
      guard.lock();
      // Bytes are released only after hashing, so the limit in push() includes the block in
      // progress. `block` is then dropped with this lock held, and its deleter may take the pool's
      // lock; never take the two in the opposite order.
      queued_bytes -= block->size();
      changed.notify_all();
    }
    finished = true;
    changed.notify_all();
  }

  Hasher hasher;  // used by the worker thread until `finished`, then by finish()
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queued_bytes = 0;
  bool closing = false;
  bool finished = false;
  std::thread thread;
};

ParallelDigests::ParallelDigests(const std::map<std::string, std::string>& algorithms)
    : m_pool(std::make_shared<Pool>()) {
  for (const auto& [algorithm, unused] : algorithms) {
    if (!is_known_hash(algorithm)) throw Error("unknown hash algorithm \"" + algorithm + "\"");
    m_workers.emplace(algorithm, std::make_unique<Worker>(algorithm));
  }
  m_block = take_buffer();
}

ParallelDigests::~ParallelDigests() = default;

void ParallelDigests::update(std::string_view data) {
  while (!data.empty()) {
    std::size_t take = std::min(data.size(), BLOCK_BYTES - m_block.size());
    m_block.append(data.substr(0, take));
    data.remove_prefix(take);
    if (m_block.size() == BLOCK_BYTES) hand_over();
  }
}

void ParallelDigests::hand_over() {
  if (m_block.empty()) return;
  // When the last worker drops the block, its buffer goes back to the pool: the same few
  // buffers carry the whole stream, instead of fresh memory (and page faults) per block.
  auto pool = m_pool;
  // The deleter holds its own reference to the pool, so a block may safely outlive the
  // ParallelDigests members.
  auto* buffer = new std::string(std::move(m_block));
  std::shared_ptr<std::string> block(buffer, [pool](std::string* used) {
    std::unique_ptr<std::string> owned(used);
    std::lock_guard<std::mutex> guard(pool->lock);
    if (pool->free.size() < 4) pool->free.push_back(std::move(owned));
  });
  for (auto& [algorithm, worker] : m_workers) worker->push(block);
  // Dropping this reference first lets take_buffer() reuse the buffer at once if the workers are
  // already done.
  block.reset();
  m_block = take_buffer();
}

std::string ParallelDigests::take_buffer() {
  std::unique_ptr<std::string> reused;
  {
    std::lock_guard<std::mutex> guard(m_pool->lock);
    if (!m_pool->free.empty()) {
      reused = std::move(m_pool->free.back());
      m_pool->free.pop_back();
    }
  }
  std::string buffer = reused ? std::move(*reused) : std::string();
  buffer.clear();
  buffer.reserve(BLOCK_BYTES);
  return buffer;
}

std::map<std::string, std::string> ParallelDigests::digests() {
  // An empty stream hands over nothing, and each worker then returns the digest of empty input.
  hand_over();
  std::map<std::string, std::string> result;
  for (auto& [algorithm, worker] : m_workers) result[algorithm] = worker->finish();
  return result;
}

}  // namespace tuf
