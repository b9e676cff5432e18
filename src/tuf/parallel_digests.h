// tuf/parallel_digests.h: the digests of a stream, computed beside the thread that
// receives it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tuf {

// One thread per algorithm hashes what the receiving thread hands over, so that on a
// machine with several cores the transfer does not wait for sha256 and sha512 one after
// the other. Data is passed on in blocks of about 1 MiB; at most about 8 MiB wait per
// algorithm (update() blocks beyond that), so memory stays flat however long the stream.
// update() and digests() are called from one thread; the destructor stops the workers.
class ParallelDigests {
 public:
  // Throws tuf::Error for an algorithm is_known_hash() refuses.
  explicit ParallelDigests(const std::map<std::string, std::string>& algorithms_to_anything);
  ParallelDigests(const ParallelDigests&) = delete;
  ParallelDigests& operator=(const ParallelDigests&) = delete;
  ~ParallelDigests();

  void update(std::string_view data);
  // Waits until everything handed over is hashed; algorithm -> lower-case hex digest.
  // Call once.
  std::map<std::string, std::string> digests();

 private:
  struct Worker;
  struct Pool;  // buffers of finished blocks, shared with the blocks' deleters
  void hand_over();
  std::string take_buffer();
  std::shared_ptr<Pool> m_pool;
  std::map<std::string, std::unique_ptr<Worker>> m_workers;
  std::string m_block;
};

}  // namespace tuf
