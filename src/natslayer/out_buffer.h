// Bytes waiting to be written to the server, held in fixed-size chunks that
// come from, and go back to, a free list. A steady stream of publishes thus
// neither regrows nor re-faults one big buffer: each byte is copied once,
// into a chunk that was written out before, and the writer hands the kernel
// the chunks as they are (one gathered write).
//
// Not thread-safe: the connection guards its buffers and their pool with
// its write lock.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace natslayer {

// Free chunks, kept up to a bound so that a burst leaves little behind.
class ChunkPool {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kMaxFree = 32;  // 2 MiB kept at most

  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> chunk);

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

class OutBuffer {
 public:
  explicit OutBuffer(ChunkPool& pool) : pool_(pool) {}
  ~OutBuffer() { Clear(); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::string_view bytes);
  // Moves every byte of `other` to the end of this buffer (chunks change
  // hands; nothing is copied). `other` is left empty.
  void AppendAll(OutBuffer& other);
  // Exchanges contents with `other` (same pool).
  void Swap(OutBuffer& other);
  // Gives every chunk back to the pool.
  void Clear();

  // The bytes as a gather list, valid until the buffer changes.
  const std::vector<boost::asio::const_buffer>& Buffers();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0;
  };

  ChunkPool& pool_;
  std::vector<Chunk> chunks_;  // appended to at the back; only the last may have room
  size_t size_ = 0;            // sum of the chunks' used bytes
  std::vector<boost::asio::const_buffer> buffers_;  // Buffers()' result
};

}  // namespace natslayer
